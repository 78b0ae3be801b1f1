/*
 * Decodes the JSON that the page sends to replay an edited delivery into an EditRequest. It
 * refuses an object that names no request, and a body that is still larger than kMaxEditedBody
 * once any base64 is decoded.
 */
#include "inspect/edit_request.h"

#include "base/text.h"
#include "json/decode.h"

namespace fl::inspect {

Result<EditRequest> DecodeEditRequest(std::string_view json) {
  EditRequest edit;
  std::string body_base64;
  json::Fields fields("edited request");
  fields.String("request_id", &edit.request_id)
      .String("method", &edit.method)
      .String("target", &edit.target)
      .StringMap("headers", &edit.headers)
      .String("body", &edit.body)
      .String("body_base64", &body_base64);
  if (!json::DecodeObject(json, fields).ok() || edit.request_id.empty()) {
    return Error(
        "expected {\"request_id\":\"...\",\"method\":\"...\",\"target\":\"...\","
        "\"headers\":{...},\"body\":\"...\"}");
  }
  // A non-empty body_base64 replaces whatever "body" held, and a decoded result that comes out
  // empty is treated as malformed.
  if (!body_base64.empty()) {
    // A body that is not text travels as base64 and is sent back unchanged.
    edit.body = Base64Decode(body_base64);
    if (edit.body.empty()) return Error("body_base64 is not base64");
  }
  // The limit counts decoded bytes, so a body of exactly kMaxEditedBody bytes passes and one more
  // byte fails.
  if (edit.body.size() > kMaxEditedBody) {
    return Error("the body is " + std::to_string(edit.body.size()) + " bytes, more than the " +
                 std::to_string(kMaxEditedBody) + " bytes an edited request may carry");
  }
  return edit;
}

}  // namespace fl::inspect

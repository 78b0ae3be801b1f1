#include "inspect/assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace fl::inspect {
namespace {

TEST(AssetsTest, ServesTheScriptsAndTheStyleSheet) {
  const Asset* js = FindAsset("/app.js");
  ASSERT_NE(js, nullptr);
  EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(js->body, EmbeddedFile("app.js"));
  EXPECT_NE(js->body.find("new EventSource("), std::string_view::npos);
  // The model: no DOM, so that Node can test it as it is.
  const Asset* model = FindAsset("/model.js");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(model->body, EmbeddedFile("model.js"));
  EXPECT_NE(model->body.find("class Inspector"), std::string_view::npos);
  EXPECT_EQ(model->body.find("document."), std::string_view::npos);
  // The timeline: its layout without DOM, as the model, and its drawing.
  for (const char* name : {"timeline.js", "timeline_view.js"}) {
    const Asset* timeline = FindAsset("/" + std::string(name));
    ASSERT_NE(timeline, nullptr) << name;
    EXPECT_EQ(timeline->content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(timeline->body, EmbeddedFile(name));
    EXPECT_FALSE(timeline->body.empty()) << name;
  }
  EXPECT_EQ(EmbeddedFile("timeline.js").find("document."), std::string_view::npos);
  const Asset* css = FindAsset("/app.css");
  ASSERT_NE(css, nullptr);
  EXPECT_EQ(css->content_type, "text/css; charset=utf-8");
  EXPECT_FALSE(css->body.empty());
  EXPECT_EQ(FindAsset("/"), nullptr);
  EXPECT_EQ(FindAsset("/index.html"), nullptr);
  EXPECT_EQ(FindAsset("/app.js.map"), nullptr);
  EXPECT_TRUE(EmbeddedFile("nothing").empty());
  // Editing and copying a request: two modules without DOM and their view.
  for (const char* name : {"edit.js", "curl.js", "edit_app.js"}) {
    const Asset* script = FindAsset("/" + std::string(name));
    ASSERT_NE(script, nullptr) << name;
    EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8") << name;
    EXPECT_EQ(script->body, EmbeddedFile(name)) << name;
  }
  EXPECT_EQ(EmbeddedFile("edit.js").find("document."), std::string_view::npos);
  EXPECT_EQ(EmbeddedFile("curl.js").find("document."), std::string_view::npos);
}

TEST(AssetsTest, PageLoadsItsFilesWithTheKey) {
  const std::string page = Page("KEY123");
  // The model first: deferred scripts run in order, and app.js uses it.
  EXPECT_NE(page.find("<script src=\"/model.js?key=KEY123\" defer></script>\n"
                      "<script src=\"/app.js?key=KEY123\" defer></script>"),
            std::string::npos);
  // Before the model: they only define globals, which app.js then uses.
  EXPECT_NE(page.find("<script src=\"/edit.js?key=KEY123\" defer></script>\n"
                      "<script src=\"/curl.js?key=KEY123\" defer></script>\n"
                      "<script src=\"/edit_app.js?key=KEY123\" defer></script>\n"
                      "<script src=\"/timeline.js?key=KEY123\" defer></script>\n"
                      "<script src=\"/timeline_view.js?key=KEY123\" defer></script>\n"
                      "<script src=\"/model.js?key=KEY123\" defer></script>"),
            std::string::npos);
  EXPECT_NE(page.find(R"(<link rel="stylesheet" href="/app.css?key=KEY123">)"), std::string::npos);
  EXPECT_EQ(page.find("{{KEY}}"), std::string::npos);
}

TEST(AssetsTest, NothingRefersToAnotherHostOrRunsInline) {
  const std::regex remote(R"((https?:)?//[a-z0-9])", std::regex::icase);
  for (const char* name : {"index.html", "model.js", "timeline.js", "timeline_view.js", "app.js",
                           "app.css", "edit.js", "curl.js", "edit_app.js"}) {
    const std::string text(EmbeddedFile(name));
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_FALSE(std::regex_search(text, remote)) << name;
    EXPECT_EQ(text.find("innerHTML"), std::string::npos) << name;
    EXPECT_EQ(text.find("@import"), std::string::npos) << name;
  }
  const std::string page(EmbeddedFile("index.html"));
  // Every script is a file of its own (the policy allows no inline script).
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+=)"))) << "inline event handler";
}

}  // namespace
}  // namespace fl::inspect

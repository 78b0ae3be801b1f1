# Debian packages made by CPack from the install components of
# packaging/CMakeLists.txt: `cpack` in a build tree (see `make package`)
# writes fernloop-cli_<version>-<revision>_<arch>.deb and
# fernloop-gateway-sim_<version>-<revision>_<arch>.deb into packages/.
# Package from a Release tree: the binaries are stripped as they are packed.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fernloop-cli)
set(CPACK_PACKAGE_VENDOR "The fernloop-cli developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "fernloop-cli developers <dev@fernloop.invalid>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli sim)

# The Debian revision; packaging/changelog has an entry for each version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE fernloop-cli)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Library dependencies are computed from the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME fernloop-cli)
set(CPACK_DEBIAN_CLI_DESCRIPTION
"local debugging tool for FernLoop webhook callbacks
fernloop-cli receives, on a developer's own machine, the HTTP callbacks
(webhooks, scheduled tasks, delayed jobs) that the hosted FernLoop service
sends. It logs in to the service's CLI Gateway, opens a debug session and
holds a WebSocket to the gateway's relay; every delivery relayed during the
session is printed, forwarded to its endpoint or to a local fallback target,
and its response is printed, recorded and sent back to the gateway.

Also: replay of stored requests, status and doctor checks. Shell completion
for bash, zsh and fish and a manual page per command are included.")
set(CPACK_DEBIAN_SIM_PACKAGE_NAME fernloop-gateway-sim)
set(CPACK_DEBIAN_SIM_DESCRIPTION
"local stand-in for the FernLoop CLI Gateway
fernloop-gateway-sim serves the gateway's JSON API and WebSocket relay on
127.0.0.1, with a control interface to inject deliveries, read back the
replies and make it misbehave. It lets you try fernloop-cli offline and is
the test double of its integration tests.")

include(CPack)

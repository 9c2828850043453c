# orvane_payload: a release-like folder, build/dist, with the installer, its texts and agreement, and beside
# it payload.tar.xz (orvane-core, its self-contained runtime, the kernel module and the STAND-IN service
# program of the test fixtures). Built on demand: `cmake --build build --target orvane_payload`.
if(TARGET orvane-installer AND TARGET orvane-core AND TARGET orvane_runtime_copy AND TARGET _tickscan
   AND TARGET orvane_standin_service)
  set(ORVANE_DIST_DIR ${PROJECT_BINARY_DIR}/dist)
  add_custom_target(orvane_payload
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/make_payload.sh
      ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${ORVANE_DIST_DIR}
      $<TARGET_FILE:orvane-installer> $<TARGET_FILE:orvane-core> ${ORVANE_RUNTIME_COPY_DIR}
      $<TARGET_FILE:_tickscan> $<TARGET_FILE:orvane_standin_service>
    DEPENDS orvane-installer orvane-core orvane_runtime_copy _tickscan orvane_standin_service
    COMMENT "Assembling the payload archive in ${ORVANE_DIST_DIR}"
    VERBATIM)
endif()

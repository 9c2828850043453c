# orvane_payload: the release, build/dist/orvane-installer, one file that carries the installer, the
# libraries it needs beyond a base system, its texts, agreement and notices, and payload.tar.xz
# (orvane-core, its self-contained runtime, the kernel module, the STAND-IN service program of the test
# fixtures, the menu icons and the chrony file pair); build/dist/unpacked holds the same files unpacked. Built on demand:
# `cmake --build build --target orvane_payload`.
# The menu icons the Linux payload carries, drawn at build time by the icon drawing module.
if(TARGET orvane_icon AND TARGET orvane_install)
  add_executable(orvane-menu-icons ${PROJECT_SOURCE_DIR}/src/menu_icons/main.cpp)
  target_link_libraries(orvane-menu-icons PRIVATE orvane_install orvane_icon)
endif()

if(TARGET orvane-installer AND TARGET orvane-core AND TARGET orvane-menu-icons AND TARGET orvane_runtime_copy AND TARGET _tickscan
   AND TARGET orvane_standin_service AND TARGET orvane-onefile-stub AND TARGET orvane-onefile-pack)
  set(ORVANE_DIST_DIR ${PROJECT_BINARY_DIR}/dist)
  add_custom_target(orvane_payload
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/make_payload.sh
      ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${ORVANE_DIST_DIR}
      $<TARGET_FILE:orvane-installer> $<TARGET_FILE:orvane-core> ${ORVANE_RUNTIME_COPY_DIR}
      $<TARGET_FILE:_tickscan> $<TARGET_FILE:orvane_standin_service>
      $<TARGET_FILE:orvane-onefile-stub> $<TARGET_FILE:orvane-onefile-pack>
      $<TARGET_FILE:orvane-menu-icons>
    DEPENDS orvane-installer orvane-core orvane_runtime_copy _tickscan orvane_standin_service
      orvane-onefile-stub orvane-onefile-pack orvane-menu-icons
    COMMENT "Assembling the payload archive in ${ORVANE_DIST_DIR}"
    VERBATIM)
endif()

# Writes the updater's polkit action for the updater installed at VELMORA_UPDATER_PATH into
# OUT (run at install time, when the prefix is known, and by its test).
#   cmake -DVELMORA_UPDATER_PATH=/usr/lib/rotulana/VelmoraUpdater -DOUT=file -P polkit-action.cmake
if(NOT VELMORA_UPDATER_PATH OR NOT OUT)
  message(FATAL_ERROR "VELMORA_UPDATER_PATH and OUT are required")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/com.velmora.rotulana.updater.policy.in" "${OUT}" @ONLY)

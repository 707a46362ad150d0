include_guard(GLOBAL)

# parlune_bundle_cue_sounds(<target>): synthesises the sound-cue WAVs at build time
# (tools/make_cue_sounds.py) and bundles them as Qt resources of <target> under
# ":/parlune/sounds/" (themes as "<theme>-<cue>.wav", system stand-ins under "system/").
# Call it from the folder that defines <target>, so the resources depend on the generator's run.
function(parlune_bundle_cue_sounds target)
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/cue-sounds")
  set(_script "${PROJECT_SOURCE_DIR}/tools/make_cue_sounds.py")
  set(_files "")
  foreach(_theme soft glass wood bubble bell kalimba airy)
    foreach(_cue start stop cancel)
      list(APPEND _files "${_dir}/${_theme}-${_cue}.wav")
    endforeach()
  endforeach()
  foreach(_name Tink Pop Bottle Ping Glass Funk)
    list(APPEND _files "${_dir}/system/${_name}.wav")
  endforeach()
  add_custom_command(OUTPUT ${_files}
    COMMAND ${PARLUNE_PYTHON} -B "${_script}" "${_dir}"
    DEPENDS "${_script}"
    COMMENT "Synthesising the sound cues"
    VERBATIM)
  qt_add_resources(${target} "cue_sounds" PREFIX "/parlune/sounds" BASE "${_dir}" FILES ${_files})
endfunction()

# One static library holds the JUCE modules, so they compile once per build
# directory and both programs and every test link the same objects.
add_library(quenlar_juce STATIC)
target_link_libraries(quenlar_juce
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures
    juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
    juce::juce_audio_basics juce::juce_audio_devices juce::juce_audio_formats
    juce::juce_audio_processors
  PUBLIC
    juce::juce_recommended_config_flags
    PkgConfig::QNL_CODECS
    Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(quenlar_juce
  PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_JACK=1
    JUCE_ALSA=1
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_AU=0
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_PLUGINHOST_LV2=0
    JUCE_USE_MP3AUDIOFORMAT=1
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=1
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
  INTERFACE
    $<TARGET_PROPERTY:quenlar_juce,COMPILE_DEFINITIONS>)
target_include_directories(quenlar_juce INTERFACE
  $<TARGET_PROPERTY:quenlar_juce,INCLUDE_DIRECTORIES>)
set_target_properties(quenlar_juce PROPERTIES VISIBILITY_INLINES_HIDDEN TRUE)

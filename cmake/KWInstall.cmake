# What `cmake --install BUILD --prefix DIR` puts where:
#   lib/          libKWBass.so, the format plug-ins and modules it loads from its own folder, and
#                 libKWMetadata.so (the metadata library with the layers it stands on)
#   lib/pkgconfig kwbass.pc and kwmetadata.pc
#   include/kw/   the headers, by their paths in the tree ("engine/KWBass.h")
#   bin/          kwplay, kwmeta, kwheard
#   libexec/kw/XPCServices/<name>/  the metadata service; bin/XPCServices links to that folder,
#                 where the hosts in bin/ look for it (other hosts: KWXPC_SERVICES_DIR)
include(GNUInstallDirs)

# The metadata library is built as static layers for the service and the tests; hosts outside
# the tree get it as one shared library, every layer linked in whole.
set(KW_METADATA_PARTS KWMetadataLib KWMP4File TagLibDSF KWMetadataUtils KWSecurity KWImageIO KWCoreServices
    KWCoreFoundation KWLog kw_coreaudio_names)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/kw_metadata_shared.cpp
     CONTENT "// libKWMetadata.so: every object of the metadata library's layers, linked in whole.\n")
add_library(KWMetadata SHARED ${PROJECT_BINARY_DIR}/kw_metadata_shared.cpp)
target_link_libraries(KWMetadata PRIVATE ${KW_METADATA_PARTS})
foreach(part ${KW_METADATA_PARTS})
    set_property(TARGET KWMetadata PROPERTY LINK_LIBRARY_OVERRIDE_${part} WHOLE_ARCHIVE)
endforeach()
set_target_properties(KWMetadata PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${KW_AUDIO_PLUGIN_DIR})

install(TARGETS KWBass KWMetadata LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The format plug-ins (kw_audio_plugins) and the modules loaded on first use (kw_module), beside
# the engine, which loads both from its own folder.
install(DIRECTORY ${KW_AUDIO_PLUGIN_DIR}/ DESTINATION ${CMAKE_INSTALL_LIBDIR} USE_SOURCE_PERMISSIONS
        FILES_MATCHING PATTERN "libbass*.so" PATTERN "libKWBass-*.so")

set(KW_INSTALLED_TOOLS kwplay kwmeta kwheard)
install(TARGETS ${KW_INSTALLED_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
file(RELATIVE_PATH KW_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(${KW_INSTALLED_TOOLS} PROPERTIES INSTALL_RPATH "$ORIGIN/${KW_BIN_TO_LIB}")

set(KW_SERVICES_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kw/XPCServices)
get_target_property(KW_SERVICE_BUILD_DIR KWMetaInfo RUNTIME_OUTPUT_DIRECTORY)
get_filename_component(KW_SERVICE_NAME ${KW_SERVICE_BUILD_DIR} NAME)
install(TARGETS KWMetaInfo RUNTIME DESTINATION ${KW_SERVICES_DIR}/${KW_SERVICE_NAME})
file(RELATIVE_PATH KW_BIN_TO_SERVICES /${CMAKE_INSTALL_BINDIR} /${KW_SERVICES_DIR})
install(CODE "file(CREATE_LINK ${KW_BIN_TO_SERVICES}
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/XPCServices\" SYMBOLIC)")

foreach(dir engine effects platform Metadata Utils)
    install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kw/${dir} FILES_MATCHING PATTERN "*.h")
endforeach()

# pkg-config files that find their prefix from where they lie, so that the prefix given to
# `cmake --install` (not the one configured) is the one they name.
file(RELATIVE_PATH KW_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
set(KW_PC_HEAD "prefix=\${pcfiledir}/${KW_PC_TO_PREFIX}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/kw
")
file(WRITE ${PROJECT_BINARY_DIR}/pkgconfig/kwbass.pc "${KW_PC_HEAD}
Name: kwbass
Description: The KW playback engine (C++20)
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -lKWBass
Cflags: -I\${includedir}
")
file(WRITE ${PROJECT_BINARY_DIR}/pkgconfig/kwmetadata.pc "${KW_PC_HEAD}
Name: kwmetadata
Description: The KW metadata library: audio properties, tags, replay gain and pictures (C++20)
Version: ${PROJECT_VERSION}
Requires: taglib
Libs: -L\${libdir} -lKWMetadata
Cflags: -I\${includedir}
")
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/kwbass.pc ${PROJECT_BINARY_DIR}/pkgconfig/kwmetadata.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

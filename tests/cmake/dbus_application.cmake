# The fixture application of the session-bus tests serves its interface with sd-bus itself,
# linked here (libsystemd-dev); the layer under test only loads the library at run time.
target_link_libraries(dbus_application PRIVATE systemd)

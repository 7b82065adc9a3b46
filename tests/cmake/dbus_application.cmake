# The fixture application and the fake portal of the session-bus tests serve their interfaces
# with sd-bus itself, linked here (libsystemd-dev); the layer under test only loads the
# library at run time.
target_link_libraries(dbus_application PRIVATE systemd)
target_link_libraries(fake_portal PRIVATE systemd)

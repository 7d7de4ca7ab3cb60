# Read by cpack before it builds the packages (CPACK_PROJECT_CONFIG_FILE).
# Each Debian package's summary is the first line of its own description:
# CPackDeb would otherwise put the project's summary, the same for all of
# them, before it.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)

#include "common/installation.h"

// Given by the build to this file alone, so that changing the setting rebuilds one file.
const char* const default_admin_login = PLADORN_DEFAULT_ADMIN_LOGIN;

// Where an installation keeps its settings: the registry key, under HKEY_LOCAL_MACHINE, that
// holds the installation folder (its default value), "MessageCommand" and "WindowsDir".
#pragma once

inline constexpr const char* installation_key = "Software\\Pladorn";

// The login name of the installation's default administrator login (D/Data/default-login), a
// setting of the build (PLADORN_DEFAULT_ADMIN_LOGIN). The server writes it when it makes that
// file, the installation script writes the same, and the client offers it in the first-run
// set-up.
extern const char* const default_admin_login;

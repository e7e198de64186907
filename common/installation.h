// Where an installation keeps its settings: the registry key, under HKEY_LOCAL_MACHINE, that
// holds the installation folder (its default value), "MessageCommand" and "WindowsDir".
#pragma once

inline constexpr const char* installation_key = "Software\\Pladorn";

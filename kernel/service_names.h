// The names under which the service is known.
#pragma once

constexpr const char* SERVICE_NAME = "VarNtOrsaService";
constexpr const char* DISPLAY_NAME = "Varnell Nt Orsa Service";
constexpr const char* PROGRAM_NAME = "NtOrsa";

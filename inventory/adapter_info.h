// Reading the fields of an adapter's AdapterInfo block safely: the per-target tables have 16
// entries, and the driver's version text may lack its terminator.
#pragma once

#include <cstdint>
#include <string_view>

#include "kernel/scsi_table.h"

// A target outside the 16-entry tables is taken as asynchronous (period 0) and 8 bits wide.
std::uint8_t TargetSyncPeriod(const AdapterEntry& adapter, std::uint8_t target_id);
std::uint8_t TargetDataWidth(const AdapterEntry& adapter, std::uint8_t target_id);

// The DriverVersion text, up to its NUL or the end of the block, whichever comes first.
std::string_view DriverVersionText(const AdapterEntry& adapter);

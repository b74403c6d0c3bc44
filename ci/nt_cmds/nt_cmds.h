// The SCSI command layer: single pass-through commands to one device of the SCSI table.
#pragma once

#include <cstdint>

#include "kernel/scsi_table.h"

// Table-device commands: 0 success, 1 failure. Index preconditions are asserted.
std::uint32_t InquireDevice(SCSITable* pSCSITable, int adpnum, int devnum,
                            std::uint8_t* inquiry_data /* at least 255 bytes */);
std::uint32_t ReadCapacity(SCSITable* pSCSITable, int adpnum, int devnum,
                           std::uint32_t* last_block_address, std::uint32_t* block_length);
std::uint32_t ReadSerialNumber(SCSITable* pSCSITable, int adpnum, int devnum,
                               char* serial_number /* 48 bytes */);
std::uint32_t TestUnitReady(SCSITable* pSCSITable, int adpnum, int devnum);

// Fills the 44-byte SCSI_PASS_THROUGH header at the start of request with the values common
// to every command, for logical unit lun.
void BuildPassThrough(std::uint8_t* request, std::uint8_t lun);

// Informational-exceptions commands.
std::uint32_t ProbeExceptionsPage(const char* device_name);                // 0, 5, 6
std::uint32_t SetExceptionReporting(const char* device_name, int enable);  // 0, 5, 6
std::uint32_t RequestSense(const char* device_name, std::uint8_t* answer /* 3 bytes */);
std::uint32_t RequestDeviceSense(SCSITable* pSCSITable, int adpnum, int devnum,
                                 std::uint8_t* answer);
std::uint32_t SupportTest(SCSITable* pSCSITable, int adpnum, int devnum);  // 0 or 3
std::uint32_t SetPrediction(SCSITable* pSCSITable, int adpnum, int devnum, int on);

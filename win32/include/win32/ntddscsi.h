// The SCSI port driver's I/O controls and the byte layouts of their buffers, as published
// for 32-bit Windows NT. Buffers are read and written through these offsets, never by
// casting a struct onto them.
#pragma once

#include "win32/base.h"

constexpr DWORD IOCTL_SCSI_PASS_THROUGH = 0x0004D004;
constexpr DWORD IOCTL_SCSI_MINIPORT = 0x0004D008;
constexpr DWORD IOCTL_SCSI_GET_ADDRESS = 0x00041018;

// SCSI_PASS_THROUGH: 44 bytes.
namespace scsi_pass_through {
constexpr std::size_t kLength = 0;              // USHORT
constexpr std::size_t kScsiStatus = 2;          // UCHAR
constexpr std::size_t kPathId = 3;              // UCHAR
constexpr std::size_t kTargetId = 4;            // UCHAR
constexpr std::size_t kLun = 5;                 // UCHAR
constexpr std::size_t kCdbLength = 6;           // UCHAR
constexpr std::size_t kSenseInfoLength = 7;     // UCHAR
constexpr std::size_t kDataIn = 8;              // UCHAR
constexpr std::size_t kDataTransferLength = 12; // ULONG
constexpr std::size_t kTimeOutValue = 16;       // ULONG, seconds
constexpr std::size_t kDataBufferOffset = 20;   // ULONG (ULONG_PTR on 32-bit Windows)
constexpr std::size_t kSenseInfoOffset = 24;    // ULONG
constexpr std::size_t kCdb = 28;                // UCHAR[16]
constexpr std::size_t kSize = 44;
}  // namespace scsi_pass_through

constexpr UCHAR SCSI_IOCTL_DATA_OUT = 0;
constexpr UCHAR SCSI_IOCTL_DATA_IN = 1;
constexpr UCHAR SCSI_IOCTL_DATA_UNSPECIFIED = 2;

// SCSI_ADDRESS: 8 bytes.
namespace scsi_address {
constexpr std::size_t kLength = 0;  // ULONG
constexpr std::size_t kPortNumber = 4;
constexpr std::size_t kPathId = 5;
constexpr std::size_t kTargetId = 6;
constexpr std::size_t kLun = 7;
constexpr std::size_t kSize = 8;
}  // namespace scsi_address

// SRB_IO_CONTROL: 28 bytes, the header of an IOCTL_SCSI_MINIPORT request.
namespace srb_io_control {
constexpr std::size_t kHeaderLength = 0;  // ULONG
constexpr std::size_t kSignature = 4;     // UCHAR[8]
constexpr std::size_t kTimeout = 12;      // ULONG
constexpr std::size_t kControlCode = 16;  // ULONG
constexpr std::size_t kReturnCode = 20;   // ULONG
constexpr std::size_t kLength = 24;       // ULONG
constexpr std::size_t kSize = 28;
}  // namespace srb_io_control

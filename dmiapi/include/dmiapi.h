// DMIAPI32: the DMI Service Layer's client library, as the service links it. The blocks that
// cross these calls keep the 32-bit layout of the Service Layer's interface: wherever a block
// holds a 32-bit address, it carries a handle from DmiHandleOf instead.
#pragma once

#include <cstdint>

using DMI_STATUS = std::uint32_t;

// Starts a management command held in a DmiCommandBlock. 0: accepted; REGISTER_MGMT,
// UNREGISTER_MGMT and FIND_COMPONENT_BY_CLASS then finish later, on a library thread, by
// writing Status and the response buffer and calling the CompletionCallback given with
// REGISTER_MGMT once; the other commands have their results in place on return.
DMI_STATUS DmiInvoke(void* command_block);

// Hands an EventIndication block to the Service Layer. 0: taken; its completion routine is
// later called exactly once with the block's address. Anything else: not taken.
DMI_STATUS DmiIndicate(void* indication_block);

// The 32-bit handle that stands for an address inside a block (data or function), from one
// process-wide table; the same address always gets the same handle. 0 for null.
std::uint32_t DmiHandleOf(const void* address);
template <class R, class... A>
std::uint32_t DmiHandleOf(R (*function)(A...)) {
  return DmiHandleOf(reinterpret_cast<const void*>(function));
}

// The address behind a handle, or null for 0 or an unknown handle.
void* DmiAddressOf(std::uint32_t handle);

// For a pointer into a block that the library handed to the service (a CiRequest or its
// reply buffer), the number of bytes from that pointer to the block's end; 0 when the pointer
// lies in no such block. The request engine checks every offset and count against it.
std::uint32_t DmiBlockExtent(const void* pointer);

// Signatures of the routines the service hands over.
using DmiCompletionCallback = std::uint32_t (*)(void* unused);
using DmiRequestCallback = std::uint32_t (*)(void* ci_request);
using DmiNoArgumentCallback = std::uint32_t (*)();
using DmiReplyCallback = std::uint32_t (*)(void* ci_reply);
using DmiIndicationCompletion = void (*)(void* indication_block);

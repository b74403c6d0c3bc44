// The request engine's entry points, called by the dispatcher on the worker thread with the
// live context and the Service Layer's CiRequest block.
#pragma once

#include <cstdint>

struct CiContext;

std::uint32_t GetAttribute(CiContext* context, std::uint8_t* request);     // 768
std::uint32_t GetRowAttribute(CiContext* context, std::uint8_t* request);  // 772 to 774
std::uint32_t SetAttributes(CiContext* context, std::uint8_t* request);    // 769 to 771

// The constant tables InventoryThread stores into the live context.
struct GroupDescriptor;
struct SettableAttribute;
extern const GroupDescriptor GroupTable[16];
extern const std::uint32_t KeyedGroups[12];
extern const SettableAttribute SettableTable[5];

// The context's Lock, shared by the poll and the commits of group 15: an atomic test-and-set;
// a waiter sleeps until the word is released.
void TakeLock(CiContext* context);
void ReleaseLock(CiContext* context);

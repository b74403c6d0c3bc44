// A small stand-in for the Service Layer's side of the instrumentation exchange: it owns the
// blocks it hands to the engine, names them in the fake platform's handle table, and builds
// get, get-row and set requests the way the Service Layer does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/scsi_table.h"
#include "tests/support/fake_platform.h"

struct CiContext;

class FakeServiceLayer {
 public:
  FakeServiceLayer();
  ~FakeServiceLayer();
  FakeServiceLayer(const FakeServiceLayer&) = delete;
  FakeServiceLayer& operator=(const FakeServiceLayer&) = delete;

  // A zero-filled block of size bytes, and its handle.
  std::uint8_t* NewBlock(std::size_t size, std::uint32_t* handle = nullptr);
  void Forget();  // drops every block
  // The handle table is the fake platform's (tests/support/fake_platform.h).
  static std::uint32_t HandleOf(const void* address) { return FakeHandleOf(address); }
  static void* AddressOf(std::uint32_t handle) { return FakeAddressOf(handle); }
  static std::uint32_t BlockExtent(const void* pointer) { return FakeBlockExtent(pointer); }

  struct Value {
    std::uint32_t Status = 0;
    std::uint32_t GroupId = 0;
    std::uint32_t AttributeId = 0;
    std::uint32_t DataType = 0;
    std::vector<std::uint8_t> Bytes;
    std::uint32_t Integer() const;
    std::uint64_t Integer64() const;
    std::string Text() const;
  };

  // One GET_ATTRIBUTE; key absent sends KeyCount 0.
  Value Get(CiContext* context, std::int32_t group, std::uint32_t attribute,
            std::optional<std::uint32_t> key = std::nullopt, std::int32_t reply_space = 1024);
  // The request block of a GET_ATTRIBUTE, for tests that change its fields.
  std::uint8_t* GetRequest(std::int32_t group, std::uint32_t attribute,
                           std::optional<std::uint32_t> key, std::int32_t reply_space,
                           std::uint8_t** reply_buffer = nullptr, std::uint8_t** header = nullptr);

  // A whole get-row exchange: the key attribute first, then every attribute of attributes
  // (values by id); it stops at the first status that is not 0.
  struct Row {
    std::uint32_t Status = 0;
    std::uint32_t Key = 0;
    std::uint32_t KeysFilled = 0;
    std::uint32_t ValuesReturned = 0;
    std::map<std::uint32_t, Value> Values;
  };
  Row GetRow(CiContext* context, std::uint32_t command, std::int32_t group,
             const std::vector<std::uint32_t>& attributes, std::uint32_t key = 0,
             std::uint32_t key_attribute = 1);

  struct Item {
    std::int32_t GroupId;
    std::optional<std::uint32_t> Key;
    std::int32_t AttributeId;
    std::int32_t Value;
  };
  std::uint8_t* SetRequestBlock(std::uint32_t command, const std::vector<Item>& items);
  std::uint32_t Set(CiContext* context, std::uint32_t command, const std::vector<Item>& items);

 private:
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> blocks_;
};

// Little-endian helpers for tests.
std::uint32_t Le32(const std::uint8_t* bytes);
void PutLe32(std::uint8_t* bytes, std::uint32_t value);

// Event indications on their way to dmisl. DmiIndicate hands each block here and returns
// at once when it is safe: sent on a connection of its own when dmisl is reachable, synced
// to the spool when it is not (or while older ones still wait there). A thread delivers
// them in order and releases each block through its completion routine only once dmisl has
// answered that the indication is durably stored; when the connection breaks first, what
// was unanswered goes to the spool and is sent again (dmisl stores an origin once). One that
// dmisl could not store (its disk full) waits here and is sent again after a growing pause.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace dmiapi {

// Takes the indication: 0 when it is sent or spooled (and `release` runs later, once, on the
// library's completion thread); otherwise a Service Layer status, a line on standard error
// says why, and `release` is not called.
std::uint32_t DeliverIndication(std::span<const std::uint8_t> raw, std::function<void()> release);

// Starts the delivery: reads back the spool a previous process left, when there is one, and
// connects to dmisl, so that the indications to come go straight on the wire; idempotent.
void StartIndicationDelivery();

}  // namespace dmiapi

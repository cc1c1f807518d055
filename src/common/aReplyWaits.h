// How long the library waits for a module's reply, all in one place: the
// object layer's exchanges, the link engine's own queries and the sharing
// server's wait for a module's answer take their waits from here.
#pragma once

#include <algorithm>
#include <cstddef>

// A module's answer to an ordinary request (a UEI, a raw command, the module
// address query, a store-slot chunk, a factory data chunk).
constexpr unsigned long aREPLYWAIT_MS = 1000;
// Opening a store slot: the module may have to prepare its storage first.
constexpr unsigned long aREPLYWAIT_SLOT_OPEN_MS = 3000;
// The answer to a byte string longer than aREPLYWAIT_LARGE_PAYLOAD_BYTES,
// which keeps the module busy before it answers.
constexpr unsigned long aREPLYWAIT_LARGE_PAYLOAD_MS = 4000;
constexpr size_t aREPLYWAIT_LARGE_PAYLOAD_BYTES = 1000;
// The longest of the waits above: whoever relays a request (the sharing
// server) waits this long, so that it never gives up on a reply its caller
// still waits for.
constexpr unsigned long aREPLYWAIT_LONGEST_MS =
    std::max({aREPLYWAIT_MS, aREPLYWAIT_SLOT_OPEN_MS, aREPLYWAIT_LARGE_PAYLOAD_MS});

// A call made of many exchanges (store slots, factory data) ends after
// aREPLYWAIT_CALL_BASE_MS for its opening and closing exchanges plus
// aREPLYWAIT_CHUNK_ALLOWANCE_MS per chunk of its size, however promptly each
// chunk is answered.
constexpr unsigned long aREPLYWAIT_CALL_BASE_MS = 5000;
constexpr unsigned long aREPLYWAIT_CHUNK_ALLOWANCE_MS = 100;

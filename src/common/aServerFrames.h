// What travels inside the link server: packet frames (address, length, data)
// and the rules that tell which client packets the module answers, and with what.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/aPacket.h"

// A frame of 2 to 30 bytes whose length byte matches its size; false otherwise.
bool aServerFrame_ToPacket(const uint8_t* frame, size_t size, aPacket* packet);
// A client's frame taken as one request: a packet (above) for a module (an
// even, non-zero address), or the address query (0xAD, no data). Anything
// else could steer the module's link for every client (a force-route, or bytes
// after a bad address that the module reads as one once it resynchronises) or
// packs several packets into one frame; false.
bool aServerFrame_ToRequest(const uint8_t* frame, size_t size, aPacket* packet);
// Writes the packet's frame into `frame` (room for aPACKET_MAXWIRE) and returns its size.
size_t aServerFrame_FromPacket(const aPacket* packet, uint8_t* frame);

// A UEI byte-string packet that is full and says more follows: its run goes on.
bool _doesPacketContinue(const aPacket* packet);
// Whether the module answers the packet: not for 0xAF, nor for a packet in the
// middle of a byte-string run.
bool _isResponseRequired(const aPacket* packet);
// Whether the module's packet answers the request: from the module asked (any
// module for the address query), of the same command, and for a UEI of the same
// option and index. A late answer to an earlier request fails this.
bool _isReplyTo(const aPacket* reply, const aPacket* request);
// Debug print of a packet for the server area.
void _printWFPacket(const aPacket* packet);

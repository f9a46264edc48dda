// SHA-256 of a byte string as lower-case hex: how kwmeta names binary values it prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string sha256Hex(const uint8_t* data, size_t size);

#pragma once
// A reply from Redis as a plain value, copied out of the client library's
// buffers so it can travel to any task.

#include <cstdint>
#include <string>
#include <vector>

namespace wrenspeak::cluster {

struct RedisReply {
  enum class Type { nil, status, error, integer, string, array };
  Type type = Type::nil;
  std::int64_t integer = 0;
  std::string text;  // status, error and string replies
  std::vector<RedisReply> elements;

  bool is_error() const { return type == Type::error; }
  bool is_nil() const { return type == Type::nil; }
};

}  // namespace wrenspeak::cluster

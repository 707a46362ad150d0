/*
 * Wraps one JSON object, plain or ordered, and offers one typed getter per kind of field. Each
 * getter finds the key through `value`, checks the type and throws RecordDecodingError carrying
 * the record name, the key and the expected kind on any mismatch. The constructor rejects
 * non-objects up front, so every later `find` runs on an object.
 */
#pragma once

// The decoding steps of the coded diarization records, for their own sources only.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/Diarizer/Core/RecordCoding.hpp"
#include "Base/JsonFile.hpp"
#include "Base/Uuid.hpp"

namespace sonalith::record_coding {

// Reads the keys of one object of the named record; every key is required.
template <typename Json>
class Reader {
 public:
  // Only a reference to the object is kept, so the object must outlive the Reader.
  Reader(const Json& object, std::string record) : object_(object), record_(std::move(record)) {
    if (!object_.is_object()) throw RecordDecodingError(record_, "", "is not an object");
  }

  const Json& value(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) throw RecordDecodingError(record_, key, "is missing");
    return *it;
  }
  // Being noreturn lets each getter go on to its return after a failed check without a path that
  // returns nothing.
  [[noreturn]] void fail(const char* key, const char* expected) const {
    throw RecordDecodingError(record_, key, std::string("is not ") + expected);
  }

  std::string text(const char* key) const {
    const Json& v = value(key);
    if (!v.is_string()) fail(key, "a text");
    return v.template get<std::string>();
  }
  double number(const char* key) const {
    const Json& v = value(key);
    if (!v.is_number()) fail(key, "a number");
    return v.template get<double>();
  }
  int64_t integer(const char* key) const {
    // A scalar copy; jsonInteger reads the plain json type.
    auto i = jsonInteger(nlohmann::json(value(key)));
    if (!i) fail(key, "an integer");
    return *i;
  }
  bool boolean(const char* key) const {
    const Json& v = value(key);
    if (!v.is_boolean()) fail(key, "a Boolean");
    return v.template get<bool>();
  }
  template <typename T>
  std::vector<T> numbers(const char* key) const {
    const Json& v = value(key);
    if (!v.is_array()) fail(key, "an array of numbers");
    std::vector<T> out;
    out.reserve(v.size());
    // One non-number anywhere fails the whole key. Each element is read as double and then cast to
    // T, so a float vector keeps only float precision.
    for (const auto& e : v) {
      if (!e.is_number()) fail(key, "an array of numbers");
      out.push_back(static_cast<T>(e.template get<double>()));
    }
    return out;
  }
  RecordTime time(const char* key) const {
    const Json& v = value(key);
    if (!v.is_string()) fail(key, "a point in time");
    // The string must be a form parseRecordTime accepts; a malformed string gets the same message
    // as a value that is not a string.
    auto t = parseRecordTime(v.template get_ref<const std::string&>());
    if (!t) fail(key, "a point in time");
    return *t;
  }
  Uuid uuid(const char* key) const {
    const Json& v = value(key);
    if (!v.is_string()) fail(key, "a UUID");
    // As with times, a string Uuid::parse rejects is reported exactly like a non-string value.
    auto u = Uuid::parse(v.template get_ref<const std::string&>());
    if (!u) fail(key, "a UUID");
    return *u;
  }

 private:
  const Json& object_;
  std::string record_;
};

}  // namespace sonalith::record_coding

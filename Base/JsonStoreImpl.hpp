/*
 * Implements JsonRecordStore over a shared JsonStoreFile. Without a queue each call runs on the
 * caller's thread. With one, save posts a write that captures the shared file and a copy of the
 * records, and the other calls flush first, so reads and deletes follow every earlier save in call
 * order.
 */
#pragma once

// The members of JsonRecordStore; included only by the source of a store that instantiates it.

#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Base/JsonStore.hpp"
#include "Base/SerialQueue.hpp"

namespace sonalith {

template <class Codec>
JsonRecordStore<Codec>::JsonRecordStore(std::filesystem::path path, LogChannel logger)
    : file_(std::make_shared<JsonStoreFile>(std::move(path), std::move(logger))) {}

template <class Codec>
JsonRecordStore<Codec>::~JsonRecordStore() {
  flush();
}

template <class Codec>
void JsonRecordStore<Codec>::writeOn(std::shared_ptr<SerialQueue> queue) {
  // Drains the old queue before switching, so saves already posted there cannot land after saves
  // posted to the new one.
  flush();
  queue_ = std::move(queue);
}

template <class Codec>
void JsonRecordStore<Codec>::flush() const {
  if (queue_) queue_->flush();
}

template <class Codec>
bool JsonRecordStore<Codec>::setAsidePending() const {
  flush();
  return file_->setAsidePending();
}

template <class Codec>
auto JsonRecordStore<Codec>::load() -> Records {
  flush();
  constexpr bool keyed = isKeyedRecords<Records>;
  JsonStoreFile& file = *file_;
  Records records;
  auto json = file.load();
  if (!json) return records;
  // A top-level value of the wrong kind counts as unreadable and yields no records.
  if (keyed ? !json->is_object() : !json->is_array()) {
    file.markUnreadable(keyed ? "does not hold an object" : "does not hold a list");
    return records;
  }
  size_t bad = 0;
  for (const auto& item : json->items()) {
    auto record = Codec::decode(item.value());
    if (!record) {
      ++bad;
    } else if constexpr (keyed) {
      records.emplace(item.key(), std::move(*record));
    } else {
      records.push_back(std::move(*record));
    }
  }
  // E.g. two failed decodes with what = "entries" log "has 2 unreadable entries" and set the file
  // aside at the next save; the decoded records are still returned.
  if (bad) file.markUnreadable("has " + std::to_string(bad) + " unreadable " + std::string(Codec::what));
  return records;
}

template <class Codec>
bool JsonRecordStore<Codec>::write(JsonStoreFile& file, const Records& records) {
  // Catches everything, so a failure is only logged and no exception escapes a queued task.
  try {
    file.save(encode(records));
    return true;
  } catch (const std::exception& e) {
    file.logger().error("Saving " + std::string(Codec::title) + " failed: " + e.what());
  } catch (...) {
    file.logger().error("Saving " + std::string(Codec::title) + " failed: unknown error");
  }
  return false;
}

template <class Codec>
bool JsonRecordStore<Codec>::save(const Records& records) {
  if (!queue_) return write(*file_, records);
  // The task holds the file by shared pointer, so the file stays alive while the task waits; its
  // result is dropped.
  queue_->async([file = file_, records] { write(*file, records); });
  return true;
}

template <class Codec>
bool JsonRecordStore<Codec>::remove(std::string* errorDescription) {
  flush();
  std::error_code error;
  if (file_->remove(error)) return true;
  file_->logger().error("Deleting " + std::string(Codec::title) + " failed: " + error.message());
  if (errorDescription) *errorDescription = error.message();
  return false;
}

template <class Codec>
nlohmann::json JsonRecordStore<Codec>::encode(const Records& records) {
  if constexpr (isKeyedRecords<Records>) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, record] : records) object[key] = Codec::encode(record);
    return object;
  } else {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& record : records) list.push_back(Codec::encode(record));
    return list;
  }
}

}  // namespace sonalith

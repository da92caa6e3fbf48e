#pragma once
// Owners for cJSON trees and printed texts, so that every object is released on every path.
#include <cjson/cJSON.h>
#include <memory>
#include <new>
#include <string>

namespace valkyn {

struct JsonDeleter {
    void operator()(cJSON* item) const noexcept { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct JsonTextDeleter {
    void operator()(char* text) const noexcept { cJSON_free(text); }
};
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

// A new empty object or array; throws std::bad_alloc when cJSON cannot allocate.
inline JsonPtr makeJsonObject()
{
    JsonPtr object(cJSON_CreateObject());
    if (!object)
        throw std::bad_alloc();
    return object;
}

inline JsonPtr makeJsonArray()
{
    JsonPtr array(cJSON_CreateArray());
    if (!array)
        throw std::bad_alloc();
    return array;
}

// Appends a string member; throws std::bad_alloc on failure.
inline void addJsonString(cJSON* object, const char* name, const std::string& value)
{
    if (!cJSON_AddStringToObject(object, name, value.c_str()))
        throw std::bad_alloc();
}

// Appends a member that the object takes over.
inline void addJsonItem(cJSON* object, const char* name, JsonPtr item)
{
    if (!cJSON_AddItemToObject(object, name, item.get()))
        throw std::bad_alloc();
    item.release();
}

inline void addJsonNumber(cJSON* array, double value)
{
    JsonPtr number(cJSON_CreateNumber(value));
    if (!number || !cJSON_AddItemToArray(array, number.get()))
        throw std::bad_alloc();
    number.release();
}

// A member of an object by name, letters compared without regard to case; null when the item is
// not an object or has no such member.
inline const cJSON* jsonMember(const cJSON* object, const char* name)
{
    if (!cJSON_IsObject(object))
        return nullptr;
    return cJSON_GetObjectItem(object, name);
}

// The text of a string item; false when the item is missing or not a string.
inline bool jsonText(const cJSON* item, std::string& out)
{
    if (!cJSON_IsString(item) || !item->valuestring)
        return false;
    out = item->valuestring;
    return true;
}

} // namespace valkyn

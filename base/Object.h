// Root of the value classes (String, Integer, Boolean) that configuration items hold.
#pragma once

class String;

class Object {
public:
    virtual ~Object() = default;
    // True for the object's own type name and for "Object"; names compared exactly.
    virtual bool instanceOf(const char* name) const = 0;
    // The value as text ("true"/"false" for a Boolean, decimal for an Integer).
    virtual String toString() const = 0;
};

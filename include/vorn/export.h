#pragma once
// The libraries are built with hidden visibility: a class or free function is
// part of their exported interface only when its declaration carries
// VORN_EXPORT. It marks what the headers outside vorn/private declare (every
// class and every free function the library defines), the order-book add-on,
// and the three classes of private headers that applications use:
// RT_FidCache, SchemaDB and SSLContext. Internal classes stay unmarked, so an
// application cannot come to depend on them.
//
// On a class the mark covers its members, nested classes, virtual table and
// type information, which an application needs to derive from it, to catch it
// or to compare features by type.
#define VORN_EXPORT __attribute__((visibility("default")))

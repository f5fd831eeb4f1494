// What the shared library exports: everything else in it is hidden.
#ifndef TAVREL_EXPORT_H_
#define TAVREL_EXPORT_H_

#define TAVREL_API __attribute__((visibility("default")))

#endif  // TAVREL_EXPORT_H_

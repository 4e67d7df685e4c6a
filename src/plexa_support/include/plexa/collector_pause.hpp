// Pausing Python's cyclic garbage collector while a large object tree is built.
#pragma once

#include <Python.h>

namespace plexa {

// Pauses the cyclic collector for one scope (the GIL must be held). Building a
// large pipeline makes hundreds of thousands of objects that all survive; left
// on, the collector walks the whole heap again and again while they are made,
// and the time grows faster than the pipeline.
class CollectorPause {
   public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

   private:
    bool was_enabled_;
};

}  // namespace plexa

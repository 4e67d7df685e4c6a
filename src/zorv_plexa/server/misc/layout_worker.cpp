// The worker process of a cache import's code check: a fresh interpreter that
// the unpacking thread starts to lay out codes with isort and black, loaded from
// this module's file (the packages' initialisers would load Jupyter Server) and
// run as `python -c "...; layout_worker.main()" <this file>`.
#include <pybind11/pybind11.h>

#include "plexa/layout_worker.hpp"

namespace py = pybind11;

PYBIND11_MODULE(layout_worker, m) {
    m.doc() = "The worker process that lays out the codes of a cache import's check.";
    m.def("main", &plexa::serve_layouts,
          "Serves the layout requests of the unpacking thread on standard input until it closes.");
}

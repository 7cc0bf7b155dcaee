// The markdown isolation bridge around self-formatting values.
#pragma once
#include <Python.h>

namespace vn::formatting {}  // namespace vn::formatting

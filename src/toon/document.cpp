// Writing and reading TOON documents.
#include "toon/document.hpp"

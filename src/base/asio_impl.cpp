// The compiled part of Asio, built once for the whole program: every other file includes only its
// declarations (BOOST_ASIO_SEPARATE_COMPILATION is set for every target in the top-level
// CMakeLists.txt). Here, under everything that uses Asio: the file watch beside it, the server and
// the outgoing client above.
#include <boost/asio/impl/src.hpp>

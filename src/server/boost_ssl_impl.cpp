// The compiled part of Asio's TLS streams, in an object of its own so that only programs that use TLS
// (and link OpenSSL) take it.
#include <boost/asio/ssl/impl/src.hpp>

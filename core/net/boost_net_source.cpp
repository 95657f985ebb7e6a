// The compiled parts of Asio's TLS streams and of Beast, built once for every program here
// (the whole build defines BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION).
// Beast's sources make this file compile alone, outside the library's batches.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

// Asio's compiled part, built once for every program here (the whole build defines
// BOOST_ASIO_SEPARATE_COMPILATION, so no other file compiles it again).
#include <boost/asio/impl/src.hpp>

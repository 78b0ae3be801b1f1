// Boost.JSON's compiled part, for builds without its library (Windows).
#include <boost/json/src.hpp>

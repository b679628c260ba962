// The request a collection of this server is serving, reached without the
// collection's dual interface (which a service's every step would
// otherwise call, with a cast after it).
#pragma once

#include "platform/com/StdXML.h"

class TXMLCollection;

// The collection of this server behind Collection, else nullptr (another
// implementation of the interface).
TXMLCollection* ServerCollectionOf(IXMLCollection* Collection);
// The request Collection's GetXMLRequest hands, without a reference of its own.
IXMLRequest2* CurrentRequestOf(const TXMLCollection* Collection);

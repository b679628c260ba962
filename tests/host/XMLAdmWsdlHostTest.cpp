// The administration module's WSDL document and generators, served by the
// program on the sample: a SOAP client that none of us wrote (python3-zeep,
// Debian's package) reads the description from the host and calls the
// sample's operations with it, in rpc style and in document style.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/common/Missing.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;

const char* const kSession = "7C1E5A3B9D0F2468ACE13579BDF02468";

// An administrator with an open session, for a sample whose administration
// pages are kept for administrators.
std::string SecurityFile() {
  return "<?xml version=\"1.0\"?><Security><Groups>"
         "<Group><ID>ADM</ID><FieldName>IsAdmin</FieldName><Name>Administrators</Name></Group>"
         "<Group><ID>Designers</ID><FieldName>Tavrik_Designer</FieldName><Name>Designers</Name></Group>"
         "</Groups><Users><User><Name>admin</Name><Name_>ADMIN</Name_><ID>U1</ID><FullName>The administrator"
         "</FullName><Password>unused</Password><Enabled>1</Enabled><Session>" +
         StoredSession(kSession) +
         "</Session><SessionExpiration></SessionExpiration><Groups><Group>ADM</Group><Group>Designers</Group></Groups>"
         "</User>"
         "</Users></Security>";
}

const char* const kClient = R"(import sys
import requests
import zeep
from zeep.transports import Transport

base, session = sys.argv[1], sys.argv[2]
http = requests.Session()
http.cookies.set("Tavrik_UserName", "admin")
http.cookies.set("Tavrik_Session", session)
transport = Transport(session=http)
rpc = zeep.Client(base + "WSDL?XMLModule=Sample", transport=transport)
print("rpc=" + str(rpc.service.Greeting(NAME="Ada")))
document = zeep.Client(base + "WSDL?XMLModule=Sample&BindingStyle=document", transport=transport)
print("document=" + str(document.service.Join(FIRST="left", SECOND="right")))
rows = rpc.service.Rows().ITEMS
print("rows=" + ("None" if rows is None else ",".join(row.findtext("NAME") for row in rows)))
try:
    zeep.Client(base + "WSDL?XMLModule=Sample")
    print("anonymous=loaded")
except Exception as refused:
    print("anonymous=refused " + type(refused).__name__)
try:
    rpc.service.AddRow(NAME="", NOTE="nameless")
    print("fault=none")
except zeep.exceptions.Fault as fault:
    print("fault=%s|%s" % (fault.code, fault.message))
)";

bool ZeepInstalled() { return std::system("/usr/bin/python3 -c 'import zeep' > /dev/null 2>&1") == 0; }

class XMLAdmWsdlHost : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = OutputFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    app = CopySample(folder);
    // AddRow published too, for a failing operation: a row needs a name.
    ASSERT_TRUE(EditFile(app / "Sample" / "Sample.XMLServices.xml",
                         "<XMLService><Name>AddRow</Name><XMLGram>Add.xmlgram</XMLGram></XMLService>",
                         "<XMLService><Name>AddRow</Name><XMLGram>Add.xmlgram</XMLGram><Scope>Published</Scope>"
                         "<InputParams><Param><Name>NAME</Name></Param><Param><Name>NOTE</Name></Param></InputParams>"
                         "<OutputParams><Param><Name>ADDED</Name></Param></OutputParams></XMLService>"));
    // Rows published, for a part whose value is a list of records.
    ASSERT_TRUE(EditFile(app / "Sample" / "Sample.XMLServices.xml",
                         "<XMLService><Name>Rows</Name><XMLGram>List.xmlgram</XMLGram></XMLService>",
                         "<XMLService><Name>Rows</Name><XMLGram>List.xmlgram</XMLGram><Scope>Published</Scope>"
                         "<OutputParams><Param><Name>ITEMS</Name></Param><Param><Name>TOTAL</Name></Param>"
                         "<Param><Name>PAGE</Name></Param></OutputParams></XMLService>"));
    // Design mode on, for the design pages.
    ASSERT_TRUE(EditFile(app / "XMLServer.xml", "<Name>Tavrik_Design</Name><Value>0</Value>",
                         "<Name>Tavrik_Design</Name><Value>1</Value>"));
    std::filesystem::create_directories(app / "data");
    WriteText(app / "data" / "Security.xml", SecurityFile());
    ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  }
  Reply Get(const std::string& path) {
    return Fetch(host.Url(path), [](CURL* c) {
      curl_easy_setopt(c, CURLOPT_COOKIE, (std::string("Tavrik_UserName=admin; Tavrik_Session=") + kSession).c_str());
    });
  }

  std::filesystem::path folder, app;
  HostProcess host;
};

TEST_F(XMLAdmWsdlHost, ARealSoapClientCallsAnRpcAndADocumentOperation) {
  if (!ZeepInstalled()) TAVRIK_MISSING() << "python3-zeep is not installed (scripts/setup installs it)";
  Reply wsdl = Get("WSDL?XMLModule=Sample");
  ASSERT_EQ(wsdl.status, 200) << wsdl.body.substr(0, 2000);
  EXPECT_TRUE(wsdl.Has("Content-Type: text/xml")) << wsdl.headers;
  EXPECT_NE(wsdl.body.find("<operation name=\"Greeting\">"), std::string::npos) << wsdl.body;
  EXPECT_NE(wsdl.body.find("<soap:address location=\"" + host.Url().substr(0, host.Url().size() - 1)),
            std::string::npos)
      << wsdl.body;

  WriteText(folder / "client.py", kClient);
  const std::string out = (folder / "client.out").string();
  const std::string command = "/usr/bin/python3 '" + (folder / "client.py").string() + "' '" + host.Url() + "' " +
                              kSession + " > '" + out + "' 2>&1";
  const int rc = std::system(command.c_str());
  const std::string answers = ReadText(out);
  ASSERT_EQ(rc, 0) << answers;
  EXPECT_NE(answers.find("rpc=Hello, Ada!\n"), std::string::npos) << answers;
  EXPECT_NE(answers.find("document=left-right\n"), std::string::npos) << answers;
  // A list-valued part reaches the client as its records.
  EXPECT_NE(answers.find("rows=Bicycle,Lamp,Kettle\n"), std::string::npos) << answers;
  // The description is for administrators: an anonymous client is refused
  // with 403, not handed an error page it would take for no services.
  EXPECT_NE(answers.find("anonymous=refused "), std::string::npos) << answers;
  EXPECT_EQ(Fetch(host.Url("WSDL?XMLModule=Sample")).status, 403);
  // A fault as SOAP 1.1 writes it: the client reads its code and its text.
  EXPECT_NE(answers.find("fault=SOAP-ENV:Server|A name is needed\n"), std::string::npos) << answers;
}

TEST_F(XMLAdmWsdlHost, TheGeneratorWritesTheSampleModulesFiles) {
  Reply generated = Get("Tavrik_GenerateXMLServices?XMLModuleName=Sample&GenerateQueries=1&GenerateEvents=1");
  ASSERT_EQ(generated.status, 200) << generated.body.substr(0, 2000);
  const std::string services = ReadText(app / "Sample.XMLServices.xml");
  EXPECT_NE(services.find("<Name>Greeting</Name>"), std::string::npos) << services;
  EXPECT_NE(services.find("<MethodName>BackToList</MethodName>"), std::string::npos) << services;
  EXPECT_TRUE(std::filesystem::exists(app / "Sample.Queries.xml"));
  const std::string modules = ReadText(app / "XMLModules.xml");
  EXPECT_NE(modules.find("<HRef>Sample.XMLServices.xml</HRef>"), std::string::npos) << modules;
  EXPECT_NE(modules.find("<HRef>Sample.Queries.xml</HRef>"), std::string::npos) << modules;
  // The hand-written file keeps its comments and its layout where nothing
  // changed; the written files are indented.
  const std::string shipped =
      ReadText(std::filesystem::path(TAVRIK_SOURCE_DIR) / "examples" / "sample" / "XMLModules.xml");
  const std::string head = shipped.substr(0, shipped.find("<XMLModules>") + std::string("<XMLModules>").size());
  EXPECT_EQ(modules.rfind(head, 0), 0u) << modules;
  const std::string design = shipped.substr(shipped.find("  <XMLModule>\n    <Name>XMLDesignWM</Name>"));
  EXPECT_NE(modules.find(design.substr(0, design.find("</XMLModule>"))), std::string::npos) << modules;
  EXPECT_NE(services.find("\n  <XMLService>\n    <Name>"), std::string::npos) << services;
}

// The design pages over HTTP: a sample of a statement whose columns have no
// XML names shows them under their positions.
TEST_F(XMLAdmWsdlHost, TheDesignSampleOfUnnamedColumnsShowsThemByPosition) {
  Reply sample =
      Get("Tavrik_Design_TableSample?DataSource=SampleDB&SQLStatement=SELECT%201%20%2B%201%2C%20count(*)"
          "%20FROM%20ITEMS&Tavrik_OutputFormat=XML");
  ASSERT_EQ(sample.status, 200) << sample.body.substr(0, 2000);
  EXPECT_NE(sample.body.find("<SAMPLERECORD><COLUMN1>2</COLUMN1><COLUMN2>"), std::string::npos)
      << sample.body.substr(0, 2000);
}

}  // namespace

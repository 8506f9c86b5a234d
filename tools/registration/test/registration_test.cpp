// The registration document built by the classes and by the table walk, and
// registerMe against a stand-in of the tools manager that records what it got.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kel/debug.h"
#include "tvregistration/plugin.h"
#include "tvregistration/registration.h"
#include "tvregistration/table.h"
#include "xml_dump.h"

namespace {

using tvmsgtest::DumpXml;
using tvreg::BuildDTD;
using tvreg::CommandOption;
using tvreg::DtdItem;
using tvreg::EventRow;
using tvreg::OptionRow;
using tvreg::ResponseInfo;
using tvreg::Tool;
using tvreg::ToolEvent;
using tvreg::ToolTable;

// Answers "registertvtool" as the test says: a handle, a zero handle, or no
// handle at all; records the owner tag and the document.
class ManagerStandIn : public KelObject {
 public:
  // The two failing answers are kept apart because registerMe has to return 0 for both: a handle
  // that is present but zero, and a reply without a handle.
  enum class Answer { kHandle, kZero, kNothing };
  ManagerStandIn() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
    setService(KelNameToTag("TulvaneMgr"));
    // The filter is an event object that carries just the action name. The subscription lasts as
    // long as the object does, so a test has a manager exactly while a ManagerStandIn is in scope.
    KelEvent filter(KelGetObject(0x400e4, 0));
    filter.set(KelString("kastrin.tulvane.tvtoolsmgr.registertvtool"));
    KelProcess::getDispatcher().subscribe(*this, filter);
  }
  ~ManagerStandIn() override { KelProcess::getDispatcher().unsubscribe(*this); }
  unsigned long isBridge() const override { return 0; }
  // The document is dumped before a handle is set, so it holds only what the tool sent. The handle
  // is set in the request's own parameters, which is where registerMe finds its answer.
  void eventHandler(KelEvent& event) override {
    owner = event.getOwner();
    KelDOMElement params = event.getParameters();
    document = DumpXml(params);
    // The value needs more than 32 bits: cut to an int it would be 0x23456789, and the handle
    // check in HandleAndLogLineByAnswer would fail.
    if (answer == Answer::kHandle) params.set(KelString("TVR:ToolHandle"), 0x123456789L);
    if (answer == Answer::kZero) params.set(KelString("TVR:ToolHandle"), 0L);
  }
  Answer answer = Answer::kHandle;
  int owner = 0;
  std::string document;
};

// Counts entries equal to the whole line, not ones that merely contain it. The log belongs to the
// process, so callers compare a count from before with one from after instead of expecting an
// absolute number.
int CountLines(const std::string& line) {
  std::vector<std::string> log = KelDebugRecentLog();
  return static_cast<int>(std::count(log.begin(), log.end(), line));
}

// Each element is compared as complete text, so a missing, additional or misplaced attribute or
// child fails the case. The setters run first and getDOMElement is called only when the case table
// is filled.
TEST(RegistrationClasses, BuildTheElementsTheirArgumentsAsk) {
  struct Case {
    const char* name;
    KelDOMElement element;
    std::string expected;
  };
  ToolEvent full("kastrin.x.t.m", "ONLINE", "Basic Repair", "cmd", 7, 8);
  full.setDTD("<!ELEMENT params EMPTY>");
  full.setDTD("<!ELEMENT params (X:a)>");  // the second replaces the first
  full.setAdvanced();
  // Null texts leave out their attribute or element altogether, but numbers are written even when
  // zero: the expected text has a CommandFormat of 0 and no CommandName.
  ToolEvent bare(nullptr, nullptr, nullptr, nullptr, 0, 9);
  CommandOption typed('t', "Novalue", 426, "X:Temp");
  // A second group replaces the first, as with the DTD above, while dependants add up: three calls
  // give three Dependant elements in call order.
  typed.setXorGroup("A");
  typed.setXorGroup("TempGroup");
  typed.addDependant('g');
  typed.addDependant('2');
  typed.addDependant('3');
  typed.setDefaultValue("present");
  typed.setAdvanced();
  typed.setHelpID(12);
  CommandOption untyped('p', nullptr, 1632, nullptr);
  // Null given to a setter adds nothing, so the expected element has neither an XORGroup nor a
  // Default child, not empty ones.
  untyped.setXorGroup(nullptr);
  untyped.setDefaultValue(nullptr);
  ResponseInfo response("kastrin.x.t.mProgress");
  response.addElement(nullptr);
  response.addElement("X:Message");
  response.addElement("X:Other");
  ResponseInfo noEvent(nullptr);
  Tool named("owner", "tool", "1.1", 1604);
  Tool unnamed("owner", nullptr, nullptr, 5);
  const Case cases[] = {
      {"event with every part", full.getDOMElement(),
       "<TVR:tvToolEvent TVR:Event=\"kastrin.x.t.m\" TVR:Priority=\"ONLINE\" TVR:Task=\"Basic "
       "Repair\" TVR:Advanced=\"true\"><TVR:CommandName>cmd</TVR:CommandName><TVR:CommandFormat>7"
       "</TVR:CommandFormat><TVR:Synopsis>8</TVR:Synopsis><TVR:DTD><!ELEMENT params "
       "(X:a)></TVR:DTD></TVR:tvToolEvent>"},
      {"event without texts or DTD", bare.getDOMElement(),
       "<TVR:tvToolEvent><TVR:CommandFormat>0</TVR:CommandFormat><TVR:Synopsis>9</TVR:Synopsis>"
       "</TVR:tvToolEvent>"},
      {"option with dependants", typed.getDOMElement(),
       "<TVR:CommandOption TVR:Type=\"Novalue\" TVR:Advanced=\"true\"><TVR:Flag>t</TVR:Flag>"
       "<TVR:Description>426</TVR:Description><TVR:DTDItem>X:Temp</TVR:DTDItem><TVR:XORGroup>"
       "TempGroup</TVR:XORGroup><TVR:Dependant>g</TVR:Dependant><TVR:Dependant>2</TVR:Dependant>"
       "<TVR:Dependant>3</TVR:Dependant><TVR:Default>present</TVR:Default><TVR:Help>12</TVR:Help>"
       "</TVR:CommandOption>"},
      {"option without type or item", untyped.getDOMElement(),
       "<TVR:CommandOption><TVR:Flag>p</TVR:Flag><TVR:Description>1632</TVR:Description>"
       "</TVR:CommandOption>"},
      {"response skips a null element", response.getDOMElement(),
       "<TVR:ResponseInfo><TVR:Event>kastrin.x.t.mProgress</TVR:Event><TVR:DisplayElement>"
       "X:Message</TVR:DisplayElement><TVR:DisplayElement>X:Other</TVR:DisplayElement>"
       "</TVR:ResponseInfo>"},
      {"response without event", noEvent.getDOMElement(), "<TVR:ResponseInfo></TVR:ResponseInfo>"},
      {"tool", named.getDOMElement(),
       "<params xmlns:TVR=\"tvtoolsmgr.dtd\"><TVR:tvToolName>tool</TVR:tvToolName>"
       "<TVR:tvToolVersion>1.1</TVR:tvToolVersion><TVR:tvToolDescription>1604"
       "</TVR:tvToolDescription></params>"},
      {"tool without name and version", unnamed.getDOMElement(),
       "<params xmlns:TVR=\"tvtoolsmgr.dtd\"><TVR:tvToolDescription>5</TVR:tvToolDescription>"
       "</params>"},
  };
  for (const Case& c : cases) EXPECT_EQ(DumpXml(c.element), c.expected) << c.name;
}

// Adding an option, response or event must tie its DOM element into the parent, not the wrapper
// object, since callers may delete the wrapper straight afterwards.
TEST(RegistrationClasses, ChildrenOutliveTheirWrappers) {
  Tool tool("owner", "tool", "1.0", 1);
  {
    auto* event = new ToolEvent("m", "ONLINE", "Public", "c", 1, 2);
    auto* option = new CommandOption('x', "Novalue", 3, "X:x");
    auto* response = new ResponseInfo("p");
    event->addOption(option);
    event->addResponse(response);
    // Null children are accepted and ignored, here and in addEvent below.
    event->addOption(nullptr);
    event->addResponse(nullptr);
    // The option and response go before their event joins the tool, and the event goes before the
    // document is dumped, so each level is tested with its wrappers already gone.
    delete option;
    delete response;
    tool.addEvent(event);
    tool.addEvent(nullptr);
    delete event;
  }
  std::string xml = DumpXml(tool.getDOMElement());
  EXPECT_NE(xml.find("<TVR:Flag>x</TVR:Flag>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<TVR:Event>p</TVR:Event>"), std::string::npos) << xml;
}

// The second argument gives the order inside params, the third the order of the declarations after
// it. An empty third argument means the content order, and empty content gives EMPTY whatever the
// prefix.
TEST(RegistrationDtd, FollowsTheRule) {
  const char* const two[] = {"a", "b"};
  const char* const reordered[] = {"b", "a"};
  EXPECT_EQ(BuildDTD("P:", {}, {}), "<!ELEMENT params EMPTY>");
  EXPECT_EQ(BuildDTD("P:", two, {}),
            "<!ELEMENT params (P:a,P:b)><!ELEMENT P:a (#PCDATA)><!ELEMENT P:b (#PCDATA)>");
  EXPECT_EQ(BuildDTD("P:", two, reordered),
            "<!ELEMENT params (P:a,P:b)><!ELEMENT P:b (#PCDATA)><!ELEMENT P:a (#PCDATA)>");
}

TEST(RegistrationDtd, TypedItemsDeclareEmptyOrText) {
  // The first flag picks EMPTY over #PCDATA. The second joins the item to the one before it with a
  // bare comma whatever separator is passed: with ", " the three items come out as "P:a, P:b,P:c".
  static constexpr DtdItem kItems[] = {{"a", true}, {"b", false}, {"c", true, true}};
  struct Case {
    std::span<const DtdItem> items;
    const char* separator;
    const char* dtd;
  } cases[] = {
      {{}, ", ", "<!ELEMENT params EMPTY>"},
      {kItems, ", ",
       "<!ELEMENT params (P:a, P:b,P:c)><!ELEMENT P:a EMPTY><!ELEMENT P:b (#PCDATA)>"
       "<!ELEMENT P:c EMPTY>"},
      {std::span(kItems, 2), ",", "<!ELEMENT params (P:a,P:b)><!ELEMENT P:a EMPTY>"
                                 "<!ELEMENT P:b (#PCDATA)>"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildTypedDTD("P:", c.items, c.separator), c.dtd);
}

TEST(RegistrationTable, HelpIDAndTypedDtdReachTheDocument) {
  // The last field is the help ID, which must come out as a Help element holding 32.
  static constexpr OptionRow kOptions[] = {
      {'c', "Novalue", 6, "cold", "kind", "od", nullptr, false, 32},
  };
  // The row's two plain name lists stay empty, so the DTD can only come from these typed items;
  // the EMPTY declaration of "cold" confirms it, as the plain lists declare #PCDATA.
  static constexpr DtdItem kItems[] = {{"cold", true}};
  static constexpr EventRow kEvents[] = {{"m", "OFFLINE", "T", "m", 1, 2, false, kOptions, {}, {},
                                          "Status", kItems, ", "}};
  const ToolTable table{"owner", "tool", "1.1", 3, "k.", "P:", "P:Message", kEvents};
  std::string xml = DumpXml(BuildTool(table).getDOMElement());
  EXPECT_NE(xml.find("<TVR:Help>32</TVR:Help>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<!ELEMENT params (P:cold)><!ELEMENT P:cold EMPTY>"),
            std::string::npos)
      << xml;
}

TEST(RegistrationTable, LiteralDtdIsSentAsGiven) {
  // Blanks between the declarations: no rule makes them, the row gives them.
  static constexpr const char* kContent[] = {"a"};
  // The row has kContent too, which by the rule would give "(P:a)" and no blank between the
  // declarations. Finding this text therefore proves that the literal wins over the content list.
  static constexpr const char* kLiteral =
      "<!ELEMENT params (P:a )> <!ELEMENT P:a (#PCDATA)>";
  static constexpr EventRow kEvents[] = {{"m", "ONLINE", "Public", "m", 1, 2, false, {}, kContent,
                                          {}, "mProgress", {}, ",", kLiteral}};
  const ToolTable table{"owner", "tool", "1.1", 3, "k.", "P:", "P:Message", kEvents};
  std::string xml = DumpXml(BuildTool(table).getDOMElement());
  EXPECT_NE(xml.find("<TVR:DTD><!ELEMENT params (P:a )> <!ELEMENT P:a (#PCDATA)></TVR:DTD>"),
            std::string::npos)
      << xml;
}

TEST(RegistrationTable, BuildsRowsInOrder) {
  // In the second row the fields after the item name are the XOR group, the dependants as one
  // string, the default and the advanced flag. "g2" is split into characters and becomes two
  // Dependant elements, g and 2.
  static constexpr OptionRow kOptions[] = {
      {'x', "Novalue", 1649, "Xclude"},
      {'t', "Novalue", 426, "Temp", "TempGroup", "g2", "present", true},
  };
  // The two lists are deliberately in opposite order: params must name Xclude before Temp, while
  // the declarations must start with Temp.
  static constexpr const char* kContent[] = {"Xclude", "Temp"};
  static constexpr const char* kOrder[] = {"Temp", "Xclude"};
  // The table's prefix goes before both names of a row: "first" becomes kastrin.t.first and
  // "firstProgress" becomes kastrin.t.firstProgress. The first row has no options or content and
  // still gets a DTD, with EMPTY, and a response.
  static constexpr EventRow kEvents[] = {
      {"first", "OFFLINE", "Public", "f", 1612, 10, false, {}, {}, {}, "firstProgress"},
      {"second", "ONLINE", "Basic Repair", "s", 1608, 11, true, kOptions, kContent, kOrder,
       "secondProgress"},
  };
  const ToolTable table{"owner", "tool", "1.1", 3, "kastrin.t.", "P:", "P:Message", kEvents};
  std::string xml = DumpXml(BuildTool(table).getDOMElement());
  // The whole document is compared because order is the point: events follow their rows, and
  // inside an event the DTD comes first, then the options in row order, then the response.
  EXPECT_EQ(xml,
            "<params xmlns:TVR=\"tvtoolsmgr.dtd\"><TVR:tvToolName>tool</TVR:tvToolName>"
            "<TVR:tvToolVersion>1.1</TVR:tvToolVersion><TVR:tvToolDescription>3"
            "</TVR:tvToolDescription>"
            "<TVR:tvToolEvent TVR:Event=\"kastrin.t.first\" TVR:Priority=\"OFFLINE\" "
            "TVR:Task=\"Public\"><TVR:CommandName>f</TVR:CommandName><TVR:CommandFormat>1612"
            "</TVR:CommandFormat><TVR:Synopsis>10</TVR:Synopsis><TVR:DTD><!ELEMENT params "
            "EMPTY></TVR:DTD><TVR:ResponseInfo><TVR:Event>kastrin.t.firstProgress</TVR:Event>"
            "<TVR:DisplayElement>P:Message</TVR:DisplayElement></TVR:ResponseInfo>"
            "</TVR:tvToolEvent>"
            "<TVR:tvToolEvent TVR:Event=\"kastrin.t.second\" TVR:Priority=\"ONLINE\" "
            "TVR:Task=\"Basic Repair\" TVR:Advanced=\"true\"><TVR:CommandName>s</TVR:CommandName>"
            "<TVR:CommandFormat>1608</TVR:CommandFormat><TVR:Synopsis>11</TVR:Synopsis><TVR:DTD>"
            "<!ELEMENT params (P:Xclude,P:Temp)><!ELEMENT P:Temp (#PCDATA)><"
            "!ELEMENT P:Xclude (#PCDATA)></TVR:DTD>"
            "<TVR:CommandOption TVR:Type=\"Novalue\"><TVR:Flag>x</TVR:Flag><TVR:Description>1649"
            "</TVR:Description><TVR:DTDItem>P:Xclude</TVR:DTDItem></TVR:CommandOption>"
            "<TVR:CommandOption TVR:Type=\"Novalue\" TVR:Advanced=\"true\"><TVR:Flag>t</TVR:Flag>"
            "<TVR:Description>426</TVR:Description><TVR:DTDItem>P:Temp</TVR:DTDItem>"
            "<TVR:XORGroup>TempGroup</TVR:XORGroup><TVR:Dependant>g</TVR:Dependant>"
            "<TVR:Dependant>2</TVR:Dependant><TVR:Default>present</TVR:Default>"
            "</TVR:CommandOption><TVR:ResponseInfo><TVR:Event>kastrin.t.secondProgress"
            "</TVR:Event><TVR:DisplayElement>P:Message</TVR:DisplayElement></TVR:ResponseInfo>"
            "</TVR:tvToolEvent></params>");
}

TEST(RegisterMe, HandleAndLogLineByAnswer) {
  struct Case {
    ManagerStandIn::Answer answer;
    uint64_t handle;
    int logLines;
  };
  // Only a nonzero handle counts as success. A zero handle and a missing one both return 0 and
  // write no success line.
  const Case cases[] = {{ManagerStandIn::Answer::kHandle, 0x123456789, 1},
                        {ManagerStandIn::Answer::kZero, 0, 0},
                        {ManagerStandIn::Answer::kNothing, 0, 0}};
  const std::string line = "regtestowner successfully registered to the tvTools Manager.";
  for (const Case& c : cases) {
    // A new manager for each case, destroyed at the end of the pass, so just one answers each
    // request and nothing recorded carries over.
    ManagerStandIn manager;
    manager.answer = c.answer;
    Tool tool("regtestowner", "tool", "1.0", 1);
    // Taken before registerMe, because lines from earlier cases are still counted: only the
    // difference belongs to this call.
    int before = CountLines(line);
    EXPECT_EQ(tool.registerMe(), c.handle);
    EXPECT_EQ(CountLines(line) - before, c.logLines);
    EXPECT_EQ(manager.owner, KelNameToTag("regtestowner"));
    EXPECT_NE(manager.document.find("<TVR:tvToolName>tool</TVR:tvToolName>"), std::string::npos);
  }
}

// With nobody subscribed to the action the call must still return, with the same 0 as a refusal.
TEST(RegisterMe, NoManagerGivesZero) {
  Tool tool("regtestowner", "tool", "1.0", 1);
  EXPECT_EQ(tool.registerMe(), 0u);
}

// Every element of the name goes, whatever it holds and however many there
// are; the others stay in their order; a missing name or no parameters
// change nothing.
TEST(RemoveParameter, TakesEveryElementOfTheNameAndNothingElse) {
  KelDOMElement params(KelGetObject(0x40010, 0));
  ASSERT_NE(params, nullptr);
  params.setNodeName(KelString("params"));
  params.set(KelString("T:user"), KelString("admin"));
  params.set(KelString("T:password"), KelString("first"));
  params.set(KelString("Connection"), 7);
  // The same name as the text element above, but with a child of its own: removal goes by name and
  // must take the children along, which is why "second" is looked for too.
  KelDOMElement nested(KelGetObject(0x40010, 0));
  nested.setNodeName(KelString("T:password"));
  nested.set(KelString("T:part"), KelString("second"));
  params.set(nested);
  tvreg::RemoveParameter(params, "T:password");
  const std::string xml = DumpXml(params);
  EXPECT_EQ(xml.find("password"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("first"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("second"), std::string::npos) << xml;
  // Position shows both that the order was kept and that the user survived: if "admin" were gone,
  // find would give npos, the largest value, and the comparison would fail.
  EXPECT_LT(xml.find("admin"), xml.find("Connection")) << xml;
  // An unknown name must leave the dump identical, not merely similar. The same dump is the
  // reference for the last check.
  tvreg::RemoveParameter(params, "T:none");
  EXPECT_EQ(DumpXml(params), xml);
  // A default-constructed element refers to no object; the call has to return without touching it.
  KelDOMElement none;
  tvreg::RemoveParameter(none, "T:password");
  // However many copies a client sent.
  for (int i = 0; i < 1100; ++i) {
    KelDOMElement copy(KelGetObject(0x40010, 0));
    ASSERT_NE(copy, nullptr);
    copy.setNodeName(KelString("T:password"));
    params.set(copy);
  }
  tvreg::RemoveParameter(params, "T:password");
  // The reference dates from after the first removal, so a single copy left of the 1100 would show
  // up as a difference.
  EXPECT_EQ(DumpXml(params), xml);
}

}  // namespace

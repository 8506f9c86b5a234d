#!/usr/bin/env python3
"""Emit the object layer's wrapper classes and the library's default bridges.

Reads classes.txt (the class table) and writes, relative to the repository:
  objectlayer/include/kelobj/classes.h        the wrapper classes
  objectlayer/include/kelobj/bridge.h         declarations of every bridge function
  objectlayer/src/classes_gen.cpp             the wrappers' members (boilerplate, forwarding)
  platform/kel/src/gen/default_bridges.cpp    weak default bridges of libKel11
  platform/kel/src/gen/class_ids.inc          class names and IDs for the tag table
  objectlayer/test/empty_wrappers_gen_test.cpp every operation on an empty wrapper

The output is checked in, so the build never needs Python. Run:
  python3 objectlayer/gen/generate.py
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..'))

# Spelled names of operators in bridge function names.
OPERATOR_NAMES = {
    'operator+': 'operatorPlus',
    'operator char*': 'operatorcharPtr',
    'operator signed char*': 'operatorsignedcharPtr',
    'operator unsigned char*': 'operatorunsignedcharPtr',
}
# Opaque library types that the layer only passes on.
OPAQUE = {'KelVisitor', 'KelFilenameFilter', 'KelTagRange', 'KelTagTable', 'KelIOStreamSniffer'}
# Members of every class that the generator writes itself; never forwarded.
BOILERPLATE = {'newBridge', 'freeBridge', 'isBridge', 'getActualClassID'}


class Op:
    def __init__(self, ret, name, params, const, owner):
        self.ret = ret          # '' for conversion operators
        self.name = name
        self.params = params    # list of parameter type texts
        self.const = const
        self.owner = owner      # class whose bridge function answers it

    def key(self):
        return (self.name, tuple(self.params), self.const)

    def bridge_name(self):
        short = self.owner[3:]
        return 'bridgeKelR%s_%s' % (short, OPERATOR_NAMES.get(self.name, self.name))


class Cls:
    def __init__(self, name, base, cid):
        self.name, self.base, self.cid = name, base, cid
        self.ops = []        # own operations (new virtual slots)
        self.redefs = []     # inherited operations answered by own bridges
        self.lib = []        # members defined by the library
        self.convert = False


def split_params(text):
    text = text.strip()
    if not text:
        return []
    parts, depth, cur = [], 0, ''
    for ch in text:
        if ch == '(':
            depth += 1
        elif ch == ')':
            depth -= 1
        if ch == ',' and depth == 0:
            parts.append(cur.strip())
            cur = ''
        else:
            cur += ch
    parts.append(cur.strip())
    return parts


SIG = re.compile(r'^(?P<name>operator[^(]*|[A-Za-z_]\w*)\((?P<params>.*)\)(?P<const> const)?$')


def parse_sig(sig):
    m = SIG.match(sig.strip())
    if not m:
        sys.exit('bad signature: %r' % sig)
    return m.group('name').strip(), split_params(m.group('params')), bool(m.group('const'))


def load(path):
    classes, cur = [], None
    for raw in open(path):
        line = raw.split('#', 1)[0].rstrip()
        if not line.strip():
            continue
        m = re.match(r'^class (\w+) : (\S+) = (\S+)$', line)
        if m:
            cur = Cls(m.group(1), None if m.group(2) == '-' else m.group(2), m.group(3))
            classes.append(cur)
            continue
        body = line.strip()
        if body == 'convert':
            cur.convert = True
        elif body.startswith('lib '):
            cur.lib.append(body[4:])
        elif body.startswith('redef '):
            name, params, const = parse_sig(body[6:])
            cur.redefs.append(Op(None, name, params, const, cur.name))
        else:
            ret, sig = body.split('~', 1)
            name, params, const = parse_sig(sig)
            cur.ops.append(Op(ret.strip(), name, params, const, cur.name))
    return classes


def decl_params(params, named=True):
    out = []
    for i, p in enumerate(params):
        if not named:
            out.append(p)
        elif p.endswith(')') and '(*)' in p:          # function pointer
            out.append(p.replace('(*)', '(*a%d)' % i))
        else:
            out.append('%s a%d' % (p, i))
    return ', '.join(out)


def call_args(params):
    return ', '.join('a%d' % i for i in range(len(params)))


def class_id_expr(c):
    if c.cid.startswith('tag:'):
        return 'KelNameToTag("%s")' % c.cid[4:]
    return c.cid


def resolve(classes):
    by = {c.name: c for c in classes}
    for c in classes:
        # inherited operations visible in c: key -> Op (with the answering owner)
        inherited = {}
        if c.base:
            inherited = dict(by[c.base].visible)
        for r in c.redefs:
            base_op = inherited.get(r.key())
            if base_op is None:
                sys.exit('%s redefines unknown %s' % (c.name, r.name))
            r.ret = base_op.ret
            inherited[r.key()] = r
        for o in c.ops:
            inherited[o.key()] = o
        c.visible = inherited
        names_here = {o.name for o in c.ops} | {o.name for o in c.redefs}
        base_names = {k[0] for k in by[c.base].visible} if c.base else set()
        c.using = sorted(n for n in names_here if n in base_names and not n.startswith('operator'))
    return by


def emit_header(classes, by):
    out = []
    w = out.append
    w('// Generated by objectlayer/gen/generate.py from classes.txt; do not edit.')
    w('//')
    w('// The wrapper classes of the object layer. A wrapper holds no data of its own:')
    w('// it refers to one shared, reference-counted implementation object of libKel11')
    w('// and forwards each operation to a bridge function of the library. Copying or')
    w('// assigning a wrapper shares the object; an empty wrapper compares equal to a')
    w('// null KelBridgeToObject*.')
    w('//')
    w('// Thread-safety: one wrapper must not be changed by two threads at once;')
    w('// wrappers on different threads may share one object (its count is atomic).')
    w('#pragma once')
    w('')
    w('#include "kelobj/fwd.h"')
    w('')
    for c in classes:
        w('class %s;' % c.name)
    w('')
    for c in classes:
        base = c.base
        w('class %s%s {' % (c.name, (' : public %s' % base) if base else ''))
        w(' public:')
        n = c.name
        w('  %s();' % n)
        w('  %s(KelBridgeToObject* object);' % n)
        w('  %s(KelDummy* a, KelDummy* b);' % n)
        w('  %s(%s const& other);' % (n, n))
        if c.convert:
            w('  %s(KelObject const& other);' % n)
        for lib in c.lib:
            w('  KEL_API %s;' % lib)
        w('  %s& operator=(%s const& other);' % (n, n))
        w('  %s~%s()%s;' % ('virtual ' if not base else '', n, ' override' if base else ''))
        w('  static %s* newObject();' % n)
        ov = ' override' if base else ''
        vi = 'virtual ' if not base else ''
        w('  %s%s* newBridge()%s;' % (vi, n, ov))
        w('  %svoid freeBridge()%s;' % (vi, ov))
        w('  %sunsigned long isBridge() const%s;' % (vi, ov))
        w('  %sint getActualClassID() const%s;' % (vi, ov))
        if not base:
            w('  // The library\'s own code, inherited unchanged by every class.')
            w('  virtual KelObject* getRealKelObj() const;')
            w('  virtual void _destroy();')
            w('  virtual int addRef() const;')
            w('  virtual int release() const;')
        for u in c.using:
            w('  using %s::%s;' % (base, u))
        for o in c.ops:
            if o.name.startswith('operator') and o.ret == '':
                w('  virtual %s(%s)%s;' % (o.name, decl_params(o.params, False), ' const' if o.const else ''))
            else:
                w('  virtual %s %s(%s)%s;' % (o.ret, o.name, decl_params(o.params, False), ' const' if o.const else ''))
        for r in c.redefs:
            w('  %s %s(%s)%s override;' % (r.ret, r.name, decl_params(r.params, False), ' const' if r.const else ''))
        if not base:
            w('')
            w(' protected:')
            w('  // The three words of every wrapper: two managed by the library\'s base')
            w('  // construction functions, and the implementation object in between.')
            w('  void* kelWord1_;')
            w('  KelObject* kelImpl_;')
            w('  void* kelWord3_;')
            w('  friend struct KelBridgeAccess;')
        w('};')
        w('')
    return '\n'.join(out) + '\n'


def all_bridges(classes):
    seen, res = set(), []
    for c in classes:
        for o in c.ops + c.redefs:
            k = (o.bridge_name(), tuple(o.params), o.const)
            if k in seen:
                continue
            seen.add(k)
            res.append(o)
    return res


def bridge_ret(o):
    if o.ret:
        return o.ret
    return {'operator char*': 'char*', 'operator signed char*': 'signed char*',
            'operator unsigned char*': 'unsigned char*'}[o.name]


def bridge_decl(o):
    named = 'KelObject* self' + (', ' + decl_params(o.params) if o.params else '')
    return '%s %s(%s)' % (bridge_ret(o), o.bridge_name(), named)


def emit_bridge_header(classes):
    out = ['// Generated by objectlayer/gen/generate.py from classes.txt; do not edit.',
           '//',
           '// The bridge functions of libKel11 that the wrappers forward to: the',
           '// implementation object first (null for an empty wrapper), then the',
           '// operation\'s own arguments unchanged. Every one accepts a null object and',
           '// then answers an empty or zero result. Thread-safety: that of the object',
           '// passed (library objects count their shares atomically; one tree is',
           '// changed by one thread at a time).',
           '#pragma once', '', '#include "kelobj/classes.h"', '']
    for o in all_bridges(classes):
        out.append('KEL_API %s;' % bridge_decl(o))
    return '\n'.join(out) + '\n'


def emit_layer_source(classes, by):
    out = ['// Generated by objectlayer/gen/generate.py from classes.txt; do not edit.',
           '// Members of the wrapper classes: boilerplate and forwarding bodies.',
           '#include "kelobj/bridge.h"',
           '#include "kelobj/library.h"', '']
    w = out.append
    for c in classes:
        n, b = c.name, c.base
        if b:
            w('%s::%s() : %s(static_cast<KelBridgeToObject*>(nullptr)) {}' % (n, n, b))
            w('%s::%s(KelBridgeToObject* object) : %s(object) {}' % (n, n, b))
            w('%s::%s(KelDummy*, KelDummy* b) : %s(static_cast<KelDummy*>(nullptr), b) {}' % (n, n, b))
            w('%s::%s(%s const& other) : %s() { KelBridgeCopyCtor(this, other); }' % (n, n, n, b))
            if c.convert:
                w('%s::%s(KelObject const& other)' % (n, n))
                w('    : %s(static_cast<KelDummy*>(nullptr), static_cast<KelDummy*>(nullptr)) {' % b)
                w('  KelBridgeCopyCtor(this, other);')
                w('}')
            w('%s::~%s() {}' % (n, n))
        else:
            w('KelObject::KelObject() { KelBridgeBaseCtor(this); }')
            w('KelObject::KelObject(KelBridgeToObject* object) { KelBridgeBaseCtor(this, object); }')
            w('KelObject::KelObject(KelDummy* a, KelDummy* b) { KelBridgeBaseCtor2(this, a, b); }')
            w('KelObject::KelObject(KelObject const& other) { KelBridgeBaseCopyCtor(this, other); }')
            w('KelObject::~KelObject() { KelBridgeBaseDtor(this); }')
            w('KelObject* KelObject::getRealKelObj() const { return KelBridgeGetReal(this); }')
            w('void KelObject::_destroy() { KelBridgeDestroy(this); }')
            w('int KelObject::addRef() const { return KelBridgeAddRef(this); }')
            w('int KelObject::release() const { return KelBridgeRelease(this); }')
        w('%s& %s::operator=(%s const& other) {' % (n, n, n))
        w('  KelBridgeOperatorAssign(this, other);')
        w('  return *this;')
        w('}')
        w('%s* %s::newObject() { return new %s(); }' % (n, n, n))
        w('%s* %s::newBridge() {' % (n, n))
        w('  %s* copy = newObject();' % n)
        w('  *copy = *this;')
        w('  return copy;')
        w('}')
        w('void %s::freeBridge() { delete this; }' % n)
        w('unsigned long %s::isBridge() const { return 1; }' % n)
        w('int %s::getActualClassID() const { return %s; }' % (n, class_id_expr(c)))
        for o in c.ops + c.redefs:
            ret = o.ret
            const = ' const' if o.const else ''
            args = ', '.join(['kelImpl_'] + (['a%d' % i for i in range(len(o.params))]))
            if o.name.startswith('operator') and not ret:
                w('%s::%s(%s)%s {' % (n, o.name, decl_params(o.params), const))
                w('  return %s(%s);' % (o.bridge_name(), args))
            else:
                w('%s %s::%s(%s)%s {' % (ret, n, o.name, decl_params(o.params), const))
                w('  %s%s(%s);' % ('' if ret == 'void' else 'return ', o.bridge_name(), args))
            w('}')
        w('')
    return '\n'.join(out) + '\n'


def default_value(ret):
    if ret == 'void':
        return None
    if ret.endswith('*'):
        return 'nullptr'
    if ret.startswith('Kel'):
        return '%s()' % ret
    return '0'


def emit_defaults(classes):
    out = ['// Generated by objectlayer/gen/generate.py from classes.txt; do not edit.',
           '//',
           '// Default bridge functions of libKel11: every operation of the layer',
           '// exists and answers an empty or zero result. They are weak, so a real',
           '// implementation elsewhere in the library takes their place at link time.',
           '#include "kelobj/bridge.h"', '',
           '#define KEL_DEFAULT __attribute__((weak))', '']
    for o in all_bridges(classes):
        ret = bridge_ret(o)
        dv = default_value(ret)
        params = ', '.join(['KelObject*'] + o.params)
        out.append('KEL_DEFAULT %s %s(%s) {%s}' % (ret, o.bridge_name(), params,
                                                ' return %s; ' % dv if dv else ''))
    return '\n'.join(out) + '\n'


def emit_class_ids(classes):
    out = ['// Generated by objectlayer/gen/generate.py from classes.txt; do not edit.',
           '// Class names and class IDs of the layer (KelCharacter has a name tag instead).']
    for c in classes:
        if not c.cid.startswith('tag:'):
            out.append('{"%s", %s},' % (c.name, c.cid))
    return '\n'.join(out) + '\n'


def local_for(i, ptype):
    p = ptype.strip()
    if '(*)' in p:
        return '%s = nullptr;' % p.replace('(*)', '(*a%d)' % i)
    if p.endswith('&'):
        base = p[:-1].strip()
        if base.endswith(' const'):
            base = base[:-6]
        if base in OPAQUE:  # the library never looks into these
            return ('alignas(16) unsigned char s%d[64] = {}; %s& a%d = '
                    '*reinterpret_cast<%s*>(s%d);' % (i, base, i, base, i))
        return '%s a%d;' % (base, i)
    if p.endswith('*'):
        return '%s a%d = nullptr;' % (p, i)
    return '%s a%d = 0;' % (p, i)


def emit_empty_test(classes):
    out = ['// Generated by objectlayer/gen/generate.py from classes.txt; do not edit.',
           '//',
           '// Every operation of every class, called on an empty wrapper with empty or',
           '// zero arguments, must return without touching memory it does not own',
           '// (the sanitizers watch) and answer an empty or zero result.',
           '#include <gtest/gtest.h>', '',
           '#include "kel/kel.h"', '',
           'namespace {', '',
           'template <class T>',
           'void ExpectNothing(const T& result) {',
           '  if constexpr (std::is_base_of_v<KelObject, T>) {',
           '    EXPECT_TRUE(result == nullptr);',
           '  } else if constexpr (std::is_pointer_v<T>) {',
           '    EXPECT_EQ(result, nullptr);',
           '  } else {',
           '    EXPECT_EQ(result, T{});',
           '  }',
           '}', '']
    # Operations whose empty answer is something other than "nothing".
    special = {('KelObject', 'getObject'), ('KelIOStream', 'length'), ('KelFile', 'length'),
               ('KelIOStream', 'readByte'), ('KelFile', 'readByte'), ('KelThread', 'errorOK'),
               ('KelDOMWriter', 'serializeAsXML'), ('KelList', 'indexOf'),
               ('KelString', 'indexOf'), ('KelString', 'lastIndexOf'), ('KelList', 'isEmpty'),
               ('KelConfiguration', 'commitUserSettings'), ('KelConfiguration', 'loadServices')}
    for c in classes:
        out.append('TEST(EmptyWrapperGen, %s) {' % c.name[3:])
        out.append('  %s w;' % c.name)
        for o in c.ops + c.redefs:
            call_name = o.name
            out.append('  {')
            for i, p in enumerate(o.params):
                out.append('    ' + local_for(i, p))
            args = ', '.join('a%d' % i for i in range(len(o.params)))
            call = 'w.%s(%s)' % (call_name, args)
            ret = bridge_ret(o)
            if ret == 'void' or (o.owner, o.name) in special:
                out.append('    (void)%s;' % call if ret != 'void' else '    %s;' % call)
            else:
                out.append('    ExpectNothing(%s);' % call)
            out.append('  }')
        out.append('  KelProcess::getCurrThread()->clearErrors();')
        out.append('}')
        out.append('')
    out.append('}  // namespace')
    return '\n'.join(out) + '\n'


def write(rel, text):
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    old = open(path).read() if os.path.exists(path) else None
    if old != text:
        with open(path, 'w') as f:
            f.write(text)


if __name__ == '__main__':
    classes = load(os.path.join(HERE, 'classes.txt'))
    by = resolve(classes)
    write('objectlayer/include/kelobj/classes.h', emit_header(classes, by))
    write('objectlayer/include/kelobj/bridge.h', emit_bridge_header(classes))
    write('objectlayer/src/classes_gen.cpp', emit_layer_source(classes, by))
    write('platform/kel/src/gen/default_bridges.cpp', emit_defaults(classes))
    write('platform/kel/src/gen/class_ids.inc', emit_class_ids(classes))
    write('objectlayer/test/empty_wrappers_gen_test.cpp', emit_empty_test(classes))
    print('%d classes, %d bridge functions' % (len(classes), len(all_bridges(classes))))

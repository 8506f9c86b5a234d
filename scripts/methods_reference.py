#!/usr/bin/env python3
"""Prints the method tables of docs/methods.md from the tools' catalogue.

Usage: scripts/methods_reference.py CATALOGUE.xml
CATALOGUE.xml is the answer of a running server to
"kastrin.tulvane.tvtoolsmgr.listregisteredtvtools" with
<TVR:NamesOnly>false</TVR:NamesOnly> (see docs/methods.md): the registration
document of every loaded tool. For each tool it prints one table: the method,
its command name, what it does, its parameters (the elements of its "params"
in the order its DTD gives, with the option flag, whether it is needed and
what it holds) and the method its replies come on.
"""
import re
import sys
import xml.etree.ElementTree as ET

TVR = '{tvr.dtd}'


def text(element, name):
    found = element.find(TVR + name)
    return '' if found is None or found.text is None else found.text.strip()


def dtd_items(dtd):
    """The children of "params" in the DTD's order (its own spelling)."""
    m = re.search(r'<!ELEMENT\s+params\s+\(([^)]*)\)', dtd)
    if not m:
        return []
    return [item.strip().rstrip('?*+') for item in re.split(r'[,|]', m.group(1)) if item.strip()]


def cell(s):
    return s.replace('|', '\\|').replace('\n', ' ')


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = ET.parse(sys.argv[1]).getroot()
    for tool in root.iter(TVR + 'tvTool'):
        print(f"### {text(tool, 'tvToolName')} {text(tool, 'tvToolVersion')}: "
              f"{text(tool, 'tvToolDescription')}\n")
        print('| Method | Command | What it does | Parameters | Replies on |')
        print('|---|---|---|---|---|')
        for event in tool.findall(TVR + 'tvToolEvent'):
            options = {}
            # A needed option of an exclusive group: one of the group is needed.
            groups = {}
            for option in event.findall(TVR + 'CommandOption'):
                if option.get(TVR + 'Type') == 'Mandatory' and text(option, 'XORGroup'):
                    groups.setdefault(text(option, 'XORGroup'), []).append('-' + text(option, 'Flag'))
            for option in event.findall(TVR + 'CommandOption'):
                need = 'needed' if option.get(TVR + 'Type') == 'Mandatory' else 'optional'
                group = groups.get(text(option, 'XORGroup'), [])
                if need == 'needed' and len(group) > 1:
                    need = 'one of ' + ' '.join(group) + ' needed'
                options[text(option, 'DTDItem')] = (
                    f"-{text(option, 'Flag')}, {need}: {text(option, 'Description')}")
            params = []
            for item in dtd_items(text(event, 'DTD')):
                params.append(f'`{item}`' + (f' ({options.pop(item)})' if item in options else ''))
            params += [f'`{item}` ({o})' for item, o in options.items() if item]
            response = event.find(TVR + 'ResponseInfo')
            replies = f"`{text(response, 'Event')}`" if response is not None and text(response, 'Event') else 'the answer only'
            hidden = ' (internal)' if event.get(TVR + 'Hidden') == 'true' else ''
            print(f"| `{event.get(TVR + 'Event')}`{hidden} | {cell(text(event, 'CommandName'))} | "
                  f"{cell(text(event, 'Synopsis'))} | {cell('; '.join(params) or 'none')} | "
                  f"{replies} |")
        print()


if __name__ == '__main__':
    main()

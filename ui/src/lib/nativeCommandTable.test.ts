import { describe, expect, it } from 'vitest';
import fs from 'node:fs';
import { COMMAND_ARGS } from './commands';
import { PROVIDER_IDS, PROVIDER_NAMES } from './providers';

// Command name -> its [key, kind] pairs in reading order.
type Table = Record<string, [string, string][]>;

interface NativeTable {
  commands: { name: string; args: { key: string; kind: string }[] }[];
  providers: { id: string; name: string }[];
}

function fromNative(t: NativeTable): Table {
  return Object.fromEntries(t.commands.map((c) => [c.name, c.args.map((a) => [a.key, a.kind] as [string, string])]));
}

function fromInterface(spec: Record<string, Record<string, string>>): Table {
  return Object.fromEntries(Object.entries(spec).map(([name, args]) => [name, Object.entries(args)]));
}

/** One line per difference between the two sides, sorted. */
function differences(native: Table, ui: Table): string[] {
  const out: string[] = [];
  for (const name of Object.keys(native))
    if (!(name in ui)) out.push(`${name}: served natively, missing from commands.ts`);
  for (const name of Object.keys(ui)) {
    if (!(name in native)) {
      out.push(`${name}: in commands.ts, not served natively`);
      continue;
    }
    const n = new Map(native[name]);
    const u = new Map(ui[name]);
    for (const [key, kind] of n) {
      if (!u.has(key)) out.push(`${name}.${key}: read natively as ${kind}, missing from commands.ts`);
      else if (u.get(key) !== kind) out.push(`${name}.${key}: native kind ${kind}, commands.ts says ${u.get(key)}`);
    }
    for (const key of u.keys()) if (!n.has(key)) out.push(`${name}.${key}: in commands.ts, not read natively`);
    const order = (t: [string, string][]) => t.map(([k]) => k).join(', ');
    if (n.size === u.size && [...n.keys()].every((k) => u.has(k)) && order(native[name]) !== order(ui[name]))
      out.push(`${name}: native argument order ${order(native[name])}; commands.ts ${order(ui[name])}`);
  }
  return out.sort();
}

describe('command table comparison', () => {
  const base: Table = {
    load_config_command: [],
    scan_projects_command: [
      ['providerId', 'String'],
      ['directory', 'String'],
    ],
  };
  const edit = (f: (t: Table) => void): Table => {
    const t = structuredClone(base);
    f(t);
    return t;
  };

  it.each<[string, Table, string]>([
    [
      'command renamed',
      edit((t) => {
        t.load_config = t.load_config_command;
        delete t.load_config_command;
      }),
      'load_config: served natively, missing from commands.ts|load_config_command: in commands.ts, not served natively',
    ],
    ['command added', edit((t) => (t.logout_command = [])), 'logout_command: served natively, missing from commands.ts'],
    [
      'command removed',
      edit((t) => delete t.load_config_command),
      'load_config_command: in commands.ts, not served natively',
    ],
    [
      'argument renamed',
      edit((t) => (t.scan_projects_command[1][0] = 'dir')),
      'scan_projects_command.dir: read natively as String, missing from commands.ts|' +
        'scan_projects_command.directory: in commands.ts, not read natively',
    ],
    [
      'argument added',
      edit((t) => t.load_config_command.push(['force', 'Bool'])),
      'load_config_command.force: read natively as Bool, missing from commands.ts',
    ],
    [
      'argument removed',
      edit((t) => t.scan_projects_command.pop()),
      'scan_projects_command.directory: in commands.ts, not read natively',
    ],
    [
      'kind changed',
      edit((t) => (t.scan_projects_command[0][1] = 'OptInteger')),
      'scan_projects_command.providerId: native kind OptInteger, commands.ts says String',
    ],
    [
      'arguments reordered',
      edit((t) => t.scan_projects_command.reverse()),
      'scan_projects_command: native argument order directory, providerId; commands.ts providerId, directory',
    ],
  ])('%s on the native side is reported', (_label, native, expected) => {
    expect(differences(native, base)).toEqual(expected.split('|'));
    // The same change made on the interface's side is caught as well.
    expect(differences(base, native)).toHaveLength(expected.split('|').length);
  });

  it('equal tables have no differences', () => {
    expect(differences(base, structuredClone(base))).toEqual([]);
  });
});

// CMake writes the dispatcher's table and names it here (ctest UiCommandTable).
const nativePath = process.env.KORVEL_COMMAND_TABLE;

describe.skipIf(!nativePath)('the native command table', () => {
  it('matches commands.ts command for command and argument for argument', () => {
    const native = JSON.parse(fs.readFileSync(nativePath!, 'utf8')) as NativeTable;
    expect(native.commands.length).toBeGreaterThan(0);
    expect(differences(fromNative(native), fromInterface(COMMAND_ARGS))).toEqual([]);
  });

  it("names the providers of the native catalog as the interface's list does", () => {
    const native = JSON.parse(fs.readFileSync(nativePath!, 'utf8')) as NativeTable;
    const byId = (rows: { id: string; name: string }[]) => Object.fromEntries(rows.map((r) => [r.id, r.name]));
    expect(byId(native.providers)).toEqual(byId(PROVIDER_IDS.map((id) => ({ id, name: PROVIDER_NAMES[id] }))));
    expect(native.providers).toHaveLength(PROVIDER_IDS.length);
  });
});

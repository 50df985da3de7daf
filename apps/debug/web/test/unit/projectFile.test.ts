// The project file's text and the checks made before a project replaces the channel list.
import { describe, expect, it } from 'vitest'

import { defaultGroups, withFreshState, normalizeChannel, type ChannelRecord } from '../../src/lib/channelRecord'
import {
  INVALID_PROJECT,
  hasLoadableChannels,
  isProjectFile,
  parseProject,
  projectText,
} from '../../src/lib/projectFile'

function record(id: number, fields: Partial<ChannelRecord> = {}): ChannelRecord {
  return withFreshState(
    normalizeChannel({ id, name: `Channel ${id}`, type: 'serial', ...defaultGroups(), multiSend: [], ...fields }),
  ) as ChannelRecord
}

describe('projectText', () => {
  it('writes every group of every channel in order, two-space indents, no status or counters, a final line break', () => {
    const udp = record(2, {
      name: 'UDP',
      type: 'udp',
      status: 'open',
      error: 'x',
      multiSend: [{ enabled: true, text: '01 02', mode: 'hex', comment: 'c' }],
    })
    udp.stats.rxBytes = 12
    udp.serial.port = '/dev/ttyUSB0'
    const serial = record(1)
    serial.serial.port = '/dev/ttyUSB0'
    const text = projectText([udp, serial])
    const lines = text.split('\n')
    expect(lines[0]).toBe('{')
    expect(lines[1]).toBe('  "format_version": 1,')
    expect(lines[2]).toBe('  "name": "Nuvex Debug Project",')
    expect(text.endsWith('}\n')).toBe(true)
    expect(text).not.toMatch(/"status"|"error"|"stats"|rxBytes/)
    const expectedChannel = (c: ChannelRecord) => ({
      id: c.id,
      name: c.name,
      type: c.type,
      serial: c.serial,
      tcpClient: c.tcpClient,
      tcpServer: c.tcpServer,
      udp: c.udp,
      multiSend: c.multiSend,
    })
    expect(text).toBe(
      JSON.stringify(
        { format_version: 1, name: 'Nuvex Debug Project', channels: [udp, serial].map(expectedChannel) },
        null,
        2,
      ) + '\n',
    )
    // Key order inside the groups is the defaults' order.
    expect(Object.keys(JSON.parse(text).channels[0].tcpClient)).toEqual(Object.keys(defaultGroups().tcpClient))
    expect(Object.keys(JSON.parse(text).channels[0])).toEqual([
      'id',
      'name',
      'type',
      'serial',
      'tcpClient',
      'tcpServer',
      'udp',
      'multiSend',
    ])
  })

  it('an empty list is still a project', () => {
    expect(projectText([])).toBe('{\n  "format_version": 1,\n  "name": "Nuvex Debug Project",\n  "channels": []\n}\n')
  })
})

describe('isProjectFile', () => {
  it('wants format_version the number 1 and channels a list', () => {
    const cases: [unknown, boolean][] = [
      [{ format_version: 1, name: 'x', channels: [] }, true],
      [{ format_version: 1, channels: [{ id: 1 }] }, true],
      [{ format_version: 2, channels: [] }, false],
      [{ format_version: '1', channels: [] }, false],
      [{ format_version: 1, channels: {} }, false],
      [{ format_version: 1 }, false],
      [null, false],
      [[], false],
      [[{ format_version: 1, channels: [] }], false],
      ['{"format_version":1}', false],
      [1, false],
    ]
    for (const [value, expected] of cases) expect(isProjectFile(value), JSON.stringify(value)).toBe(expected)
  })
})

describe('checking the channels before anything is closed', () => {
  it('every element an object with a positive, whole, unique id', () => {
    const cases: [unknown[], boolean][] = [
      [[], true],
      [[{ id: 2 }, { id: 9 }], true],
      [[{ id: 1 }, 5], false],
      [[null], false],
      [[[{ id: 1 }]], false],
      [[{ name: 'no id' }], false],
      [[{ id: '3' }], false],
      [[{ id: 1.5 }], false],
      [[{ id: 0 }], false],
      [[{ id: -4 }], false],
      [[{ id: Number.MAX_SAFE_INTEGER + 1 }], false],
      [[{ id: 3 }, { id: 3 }], false],
    ]
    for (const [channels, expected] of cases)
      expect(hasLoadableChannels(channels), JSON.stringify(channels)).toBe(expected)
  })

  it('parseProject answers the parser’s message, or "invalid project file"', () => {
    expect(() => parseProject('{ nope')).toThrow(/JSON/)
    for (const text of [
      '{"format_version":2,"channels":[]}',
      '{"format_version":1,"channels":[{"id":1},{"id":1}]}',
      'null',
      '[]',
    ]) {
      expect(() => parseProject(text), text).toThrow(INVALID_PROJECT)
    }
    expect(parseProject('{"format_version":1,"name":"n","channels":[{"id":4}]}').channels).toEqual([{ id: 4 }])
  })
})

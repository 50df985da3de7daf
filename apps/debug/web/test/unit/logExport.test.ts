import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { exportFileName, LOG_FILTERS, logText, PCAP_FILTERS, pcapRecords } from '../../src/lib/logExport'
import type { TerminalMessage } from '../../src/lib/traffic'

const message = (m: Partial<Omit<TerminalMessage, 'bytes'>> & { bytes: number[] }): TerminalMessage => ({
  id: 1,
  dir: 'recv',
  at: 0,
  peer: null,
  ...m,
  bytes: Uint8Array.from(m.bytes),
})

describe('export file names', () => {
  it.each([
    ['COM 3/main', 'debug-COM_3_main'],
    ['串口调试', 'debug-_'],
    ['a--b__c', 'debug-a--b__c'],
    ['  x..y  ', 'debug-_x_y_'],
    ['', 'debug-'],
    ['../etc/passwd', 'debug-_etc_passwd'],
  ])('%j offers %s', (name, stem) => {
    expect(exportFileName(name, 'log')).toBe(`${stem}.log`)
    expect(exportFileName(name, 'pcap')).toBe(`${stem}.pcap`)
  })

  it('offers the two filters', () => {
    expect(LOG_FILTERS).toEqual([{ name: 'Debug Log', extensions: ['log', 'txt'] }])
    expect(PCAP_FILTERS).toEqual([{ name: 'pcap', extensions: ['pcap'] }])
  })
})

describe('the text log', () => {
  const zone = process.env.TZ
  beforeAll(() => {
    process.env.TZ = 'America/St_Johns' // -03:30 in winter
  })
  afterAll(() => {
    process.env.TZ = zone
  })

  const at = Date.UTC(2024, 0, 31, 12, 35, 3, 7) // 09:05:03.007 local
  const messages = [
    message({ at, bytes: [0x48, 0x69, 0x0d, 0x0a] }),
    message({ id: 2, at: at + 1, dir: 'send', peer: '10.0.0.2:7000', bytes: [0x01] }),
    message({ id: 3, at: at + 2, peer: '', bytes: [] }),
  ]

  it.each([
    [
      'hex',
      '2024-01-31 09:05:03.007 RX - 48 69 0D 0A\n' +
        '2024-01-31 09:05:03.008 TX 10.0.0.2:7000 01\n' +
        '2024-01-31 09:05:03.009 RX - \n',
    ],
    [
      'ascii',
      '2024-01-31 09:05:03.007 RX - Hi..\n' +
        '2024-01-31 09:05:03.008 TX 10.0.0.2:7000 .\n' +
        '2024-01-31 09:05:03.009 RX - \n',
    ],
  ] as const)('in %s mode', (mode, text) => {
    expect(logText(messages, mode)).toBe(text)
  })
})

describe('pcap records', () => {
  it('keeps every message, oldest first, with plain byte lists', () => {
    const records = pcapRecords([
      message({ at: 5, bytes: [1, 2] }),
      message({ id: 2, at: 6, dir: 'send', peer: '127.0.0.1:9', bytes: [255] }),
    ])
    expect(records).toEqual([
      { atMs: 5, dir: 'recv', peer: null, bytes: [1, 2] },
      { atMs: 6, dir: 'send', peer: '127.0.0.1:9', bytes: [255] },
    ])
    expect(JSON.stringify(records[0].bytes)).toBe('[1,2]')
  })
})

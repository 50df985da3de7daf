import { describe, expect, it, vi } from 'vitest'
import { buildPayload, type PayloadSettings } from '../../src/lib/payload'
import { TextKeyError } from '../../src/lib/textKeyError'

// Plays compute_checksum: the input followed by two marker bytes, so the order shows.
const checksum = vi.fn(async (bytes: number[]) => [...bytes, 0xcc, 0xdd])

const settings = (s: Partial<PayloadSettings>): PayloadSettings => ({
  txMode: 'hex',
  checksum: 'none',
  appendEol: 'none',
  ...s,
})

describe('buildPayload', () => {
  it.each([
    [
      'hex + CRC + CRLF: checksum first, then the line end',
      '01 03',
      { checksum: 'crc16-modbus', appendEol: 'crlf' },
      [1, 3, 0xcc, 0xdd, 13, 10],
      1,
    ],
    [
      'ascii never gets a checksum',
      'AB',
      { txMode: 'ascii', checksum: 'crc16-modbus', appendEol: 'cr' },
      [0x41, 0x42, 13],
      0,
    ],
    ['lf on an empty hex parse', '0x', { appendEol: 'lf' }, [10], 0],
    ['escapes in ascii', 'a\\n', { txMode: 'ascii' }, [0x61, 10], 0],
    ['sum8 in hex', 'ff', { checksum: 'sum8' }, [0xff, 0xcc, 0xdd], 1],
  ] as const)('%s', async (_, draft, chosen, bytes, checksumCalls) => {
    checksum.mockClear()
    await expect(buildPayload(draft, settings(chosen), checksum)).resolves.toEqual(bytes)
    expect(checksum).toHaveBeenCalledTimes(checksumCalls)
  })

  it('asks for the checksum of the parsed bytes with the chosen kind', async () => {
    checksum.mockClear()
    await buildPayload('0x01 02', settings({ checksum: 'xor8' }), checksum)
    expect(checksum).toHaveBeenCalledWith([1, 2], 'xor8')
  })

  it.each([
    ['an empty draft', '', {}],
    ['a draft of white space only', ' \u3000\n', { txMode: 'ascii' as const }],
    ['a hex draft that parses to nothing, without a line end', '0x 0X', {}],
  ])('%s fails with tx.empty before anything is asked', async (_, draft, chosen) => {
    checksum.mockClear()
    const failure = await buildPayload(draft, settings(chosen), checksum).catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(TextKeyError)
    expect(failure).toMatchObject({ key: 'tx.empty' })
    expect(checksum).not.toHaveBeenCalled()
  })

  it('passes parse failures and checksum rejections on as they are', async () => {
    await expect(buildPayload('01 zz', settings({}), checksum)).rejects.toThrow("invalid hex token #2: 'zz'")
    const refused = vi.fn(async () => Promise.reject('invalid args'))
    await expect(buildPayload('01', settings({ checksum: 'sum8' }), refused)).rejects.toBe('invalid args')
  })
})

import { describe, expect, it } from 'vitest'
import { TEXTS, type TextKey } from '../../src/i18n/texts'
import { documentLang, readLocale, translate } from '../../src/i18n/translate'

describe('translate', () => {
  it.each([
    ['an unknown key answers the key', 'en', 'no.such.key', undefined, 'no.such.key'],
    ['a key of the object prototype is unknown too', 'zh', 'toString', undefined, 'toString'],
    ['a placeholder is filled', 'en', 'header.channels', { n: 3 }, '3 channels'],
    ['Chinese text', 'zh', 'header.channels', { n: 3 }, '3 通道'],
    ['each name fills its first placeholder', 'en', 'bar.rx', { bytes: '1.5KB', packets: 2 }, 'RX 1.5KB / 2 pkts'],
    ['a value is taken literally', 'en', 'tx.targetReply', { addr: "$& $' $1" }, "Reply to $& $' $1"],
    ['names without a placeholder change nothing', 'en', 'dlg.save', { n: 1 }, 'Save'],
    ['the params of an unknown key apply to the key', 'en', 'x {n} {n}', { n: 5 }, 'x 5 {n}'],
  ] as const)('%s', (_, locale, key, params, expected) => {
    // Unknown keys reach translate only past the type system (from a cast or stored data).
    expect(translate(locale, key as TextKey, params)).toBe(expected)
  })

  it('refuses a key the table lacks at compile time', () => {
    // @ts-expect-error: a misspelt key does not compile.
    expect(translate('en', 'dlg.svae')).toBe('dlg.svae')
  })

  it('every entry has a text in both locales', () => {
    for (const [key, entry] of Object.entries(TEXTS)) {
      expect(entry.zh, key).not.toBe('')
      expect(entry.en, key).not.toBe('')
    }
  })
})

describe('stored locale', () => {
  it.each([
    [null, 'zh'],
    ['', 'zh'],
    ['en', 'en'],
    ['zh', 'zh'],
    ['fr', 'zh'],
    ['EN', 'zh'],
  ])('%j reads as %s', (stored, locale) => {
    expect(readLocale(stored)).toBe(locale)
  })

  it('gives the document language', () => {
    expect([documentLang('zh'), documentLang('en')]).toEqual(['zh-CN', 'en'])
  })
})

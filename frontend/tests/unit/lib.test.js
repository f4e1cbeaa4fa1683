import { describe, expect, it } from 'vitest'
import { normalizeOs } from '../../src/lib/os.js'
import { isNewerVersion, versionParts } from '../../src/lib/version.js'
import { ISSUE_TITLE, issueBody, issueFormUrl } from '../../src/lib/issueReport.js'
import { prerequisitesStatusFrom } from '../../src/lib/prerequisites.js'
import { languageLabel, storedLocale } from '../../src/lib/languages.js'
import { escapeMarkup, markupRuns } from '../../src/lib/markup.js'
import { createProgressOrder, versionBand } from '../../src/lib/progressOrder.js'

describe('normalizeOs', () => {
  it.each([
    ['linux-debian', 'linux'],
    ['linux', 'linux'],
    ['Linux-Ubuntu', 'linux'],
    ['xDARWINx', 'macos'],
    ['macOS', 'macos'],
    ['Windows 11', 'windows'],
    ['win', 'windows'],
    ['winnt', 'unknown'],
    ['gnu/linux', 'unknown'],
    ['freebsd', 'unknown'],
    ['', 'unknown'],
    [undefined, 'unknown'],
    [null, 'unknown'],
  ])('%j is %s', (name, kind) => {
    expect(normalizeOs(name)).toBe(kind)
  })
})

describe('version comparison', () => {
  it.each([
    ['v0.12.0', 'v0.11.1', true],
    ['0.11.1', 'v0.11.1', false],
    ['v0.11.1', 'v0.11.1', false],
    ['V0.11.1', 'v0.11.1', false],
    ['0.11.0', 'v0.11.1', false],
    ['0.11.2-rc1', 'v0.11.1', false],
    ['0.11.2', 'v0.11.1', true],
    ['1.0.0', 'v0.99.99', true],
    ['0.10.9', 'v0.11.1', false],
    ['1', 'v0.11.1', true],
    ['0.12', 'v0.11.1', true],
    ['vv1.0.0', 'v0.11.1', false],
    ['0.11.1.9', 'v0.11.1', false],
    ['', 'v0.11.1', false],
  ])('%j newer than %j: %s', (latest, current, newer) => {
    expect(isNewerVersion(latest, current)).toBe(newer)
  })

  it('reads a part that is not a number as 0 and ignores parts after the third', () => {
    expect(versionParts('v2.x.7')).toEqual([2, 0, 7])
    expect(versionParts('3.4.5.6')).toEqual([3, 4, 5])
    expect(versionParts('1.2.3-beta')).toEqual([1, 2, 0])
  })
})

describe('issue report', () => {
  it('has the twenty body lines with the system description and version', () => {
    const lines = issueBody({ osInfo: 'OS: Debian 12 | Architecture: x86_64', appVersion: '0.11.1' }).split('\n')
    expect(lines).toHaveLength(20)
    expect(lines[0]).toBe('## System Information')
    expect(lines[1]).toBe('- **OS info**: OS: Debian 12 | Architecture: x86_64')
    expect(lines[2]).toBe('- **App Version**: 0.11.1')
    expect(lines.slice(3, 11)).toEqual(['', '## Description', 'Please describe the issue you encountered:', '', '## Steps to Reproduce', '1.', '2.', '3.'])
    expect(lines[19]).toBe('## Additional Information')
  })

  it('opens the issue form with title and body encoded as query components', () => {
    const url = new URL(issueFormUrl('https://code.example/ombrix/rux/', { osInfo: 'Unknown', appVersion: '0.11.1' }))
    expect(url.origin + url.pathname).toBe('https://code.example/ombrix/rux/issues/new')
    expect(url.searchParams.get('title')).toBe(ISSUE_TITLE)
    expect(url.searchParams.get('body')).toBe(issueBody({ osInfo: 'Unknown', appVersion: '0.11.1' }))
    expect(url.search).not.toMatch(/[ #\n]/)
  })
})

describe('prerequisites status', () => {
  it.each([
    [{ all_ok: true, missing: [], can_verify: true, shell_failed: false }, { allOk: true, missing: [], canVerify: true, shellFailed: false }],
    [{ all_ok: false, missing: ['git', 'cmake'] }, { allOk: false, missing: ['git', 'cmake'], canVerify: true, shellFailed: false }],
    [{ all_ok: false, can_verify: false, shell_failed: true }, { allOk: false, missing: [], canVerify: false, shellFailed: true }],
    [{ all_ok: false, missing: 'git' }, { allOk: false, missing: [], canVerify: true, shellFailed: false }],
    [null, { allOk: false, missing: [], canVerify: true, shellFailed: false }],
  ])('%j', (answer, status) => {
    expect(prerequisitesStatusFrom(answer)).toEqual(status)
  })
})

describe('languages', () => {
  it.each([
    ['en', '🇺🇸 English'],
    ['cn', '🇨🇳 中文'],
    ['fr', '🇺🇸 English'],
    ['', '🇺🇸 English'],
  ])('menu label of %j', (locale, label) => {
    expect(languageLabel(locale)).toBe(label)
  })

  const storage = (value) => ({ getItem: (key) => (key === 'app-language' ? value : null) })
  it.each([
    [storage('cn'), 'cn'],
    [storage('fr'), 'fr'],
    [storage(''), 'en'],
    [storage(null), 'en'],
    [{ getItem: () => { throw new Error('denied') } }, 'en'],
    [undefined, 'en'],
  ])('stored locale %#', (store, locale) => {
    expect(storedLocale(store)).toBe(locale)
  })
})

describe('markup runs', () => {
  it('splits bold sections and placeholders', () => {
    expect(markupRuns('Remove <strong>{name}</strong>?')).toEqual([
      { bold: false, parts: [{ text: 'Remove ' }] },
      { bold: true, parts: [{ name: 'name' }] },
      { bold: false, parts: [{ text: '?' }] },
    ])
  })

  it('keeps any other markup as literal text', () => {
    expect(markupRuns('<em>{x}</em>')).toEqual([{ bold: false, parts: [{ text: '<em>' }, { name: 'x' }, { text: '</em>' }] }])
  })

  it('escapes every markup character', () => {
    expect(escapeMarkup(`<img src=x onerror="a('b')">&`)).toBe('&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;')
  })
})

describe('progress order', () => {
  it.each([
    [1, [0], 90],
    [2, [0, 45], 90],
    [3, [0, 30, 60], 90],
    [7, [0, 12, 25, 38, 51, 64, 77], 90],
  ])('gives version i of %i the share the backend counts from', (count, starts, lastEnd) => {
    for (let i = 0; i < count; i++) {
      expect(versionBand(i, count)).toEqual({ start: starts[i], end: i + 1 < count ? starts[i + 1] : lastEnd })
    }
  })

  it('places a version\'s own events in its share, its start and end and the run\'s own events as they are', () => {
    const order = createProgressOrder()
    const shown = (events) => events.map(([stage, percentage]) => order.take({ stage, percentage }).percentage)
    expect(shown([['checking', 0]])).toEqual([0])
    order.plan({ total_versions: 3, versions: ['a', 'b', 'c'], current_version_index: 1 })
    // Before the version's start event, events count on the whole bar.
    expect(shown([['checking', 20], ['download', 30], ['download', 0], ['extract', 70], ['tools', 65], ['configure', 95]])).toEqual([
      20, 30, 30, 51, 51, 58,
    ])
    // The version's success at its end closes its share; what follows is the run's own.
    expect(shown([['configure', 60], ['configure', 93], ['error', 0]])).toEqual([60, 93, 93])
    order.reset()
    expect(shown([['download', 5]])).toEqual([5])
  })

  it('places the reinstallation of a repair between its start at 35 % and its registry at 90 %', () => {
    const order = createProgressOrder()
    order.repair()
    const shown = (events) => events.map(([stage, percentage]) => order.take({ stage, percentage }).percentage)
    expect(shown([['checking', 10], ['prerequisites', 30], ['download', 35], ['download', 0], ['tools', 89], ['python', 90]])).toEqual([
      10, 30, 35, 35, 83, 84,
    ])
    expect(shown([['configure', 95], ['configure', 90], ['configure', 95], ['complete', 100]])).toEqual([87, 90, 95, 100])
  })
})

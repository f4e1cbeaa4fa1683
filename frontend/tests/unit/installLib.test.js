import { describe, expect, it } from 'vitest'
import { globalProgressStage, offlineStepIndex, progressStepIndex, simpleHeadingStep } from '../../src/lib/stages.js'
import { installationPathFrom, logEntryClass, visibleWindow } from '../../src/lib/installLog.js'
import { createRunReport, secondsSince } from '../../src/lib/usage.js'

describe('stage maps', () => {
  it.each([
    ['checking', 0, 5, 0],
    ['prerequisites', 0, 5, 1],
    ['download', 10, 0, 2],
    ['download', 11, 0, 3],
    ['download', undefined, 0, 2],
    ['extract', 0, 0, 3],
    ['tools', 0, 0, 4],
    ['python', 0, 0, 5],
    ['configure', 0, 0, 6],
    ['download', 0, 6, 2],
    ['complete', 90, 2, 7],
    ['error', 0, 4, 4],
    ['unheard-of', 0, 4, 4],
  ])('progress screen: %s at %s %% from step %i is step %i', (stage, percentage, current, step) => {
    expect(progressStepIndex(stage, percentage, current)).toBe(step)
  })

  it.each([
    ['checking', 3, 0],
    ['extract', 0, 1],
    ['prerequisites', 0, 2],
    ['download', 0, 3],
    ['tools', 0, 4],
    ['python', 0, 5],
    ['configure', 0, 6],
    ['complete', 0, 7],
    ['checking', 6, 0],
    ['error', 5, 5],
    ['hasOwnProperty', 2, 2],
  ])('offline: %s from step %i is step %i', (stage, current, step) => {
    expect(offlineStepIndex(stage, current)).toBe(step)
  })

  it.each([
    ['download', 35, 0, { step: 3, titleKey: 'download' }],
    ['download', 0, 3, null],
    ['tools', 0, 3, { step: 4, titleKey: 'tools' }],
    ['download', 5, 0, { step: 2, titleKey: 'download' }],
    ['checking', 0, 2, null],
    ['configure', 100, 4, { step: 6, titleKey: 'configure' }],
    ['configure', 0, 6, { step: 6, titleKey: 'configure' }],
    ['error', 0, 2, null],
  ])('one-click heading: %s at %i %% from step %i', (stage, percentage, current, heading) => {
    expect(simpleHeadingStep(stage, percentage, current)).toEqual(heading)
  })

  it.each([
    ['checking', { step: 0, status: 'inProgress' }],
    ['configure', { step: 6, status: 'inProgress' }],
    ['complete', { step: 7, status: 'completed' }],
    ['error', { step: null, status: 'failed' }],
    ['paused', null],
    ['toString', null],
  ])('progress panel: %s', (stage, expected) => {
    expect(globalProgressStage(stage)).toEqual(expected)
  })
})

describe('log rules', () => {
  it.each([
    ['error', 'x', 'log-message log-error'],
    ['warning', 'ERR', 'log-message log-warning'],
    ['success', 'x', 'log-message log-success'],
    ['info', 'WARN: low disk', 'log-message highlight'],
    ['debug', 'an ERRor', 'log-message highlight'],
    ['info', 'warn: lower case', 'log-message'],
    [undefined, undefined, 'log-message'],
  ])('a %s line %j is styled %j', (level, text, classes) => {
    expect(logEntryClass(level, text)).toBe(classes)
  })

  it.each([
    ['Location: /opt/v5.4', '/opt/v5.4'],
    ['VESK-TARVIK installed at:    /home/u/.ombrix/v5.4   ', '/home/u/.ombrix/v5.4'],
    ['installed at: /a\nnext line', '/a'],
    ['Installed at: /b (Location: /c)', '/b (Location: /c)'],
    ['Framework installed at: /d, Location: /e', '/d, Location: /e'],
    ['See location: /f, Location: /g', '/f, Location: /g'],
    ['INSTALLED AT: /h', null],
    ['location: /i', null],
    ['Location:', null],
    ['nothing here', null],
    [undefined, null],
  ])('%j names the folder %j', (line, path) => {
    expect(installationPathFrom(line)).toBe(path)
  })

  it.each([
    [0, 300, 1000, { first: 0, last: 17, top: 0, bottom: 983 * 24 }],
    [480, 300, 1000, { first: 18, last: 35, top: 18 * 24, bottom: 965 * 24 }],
    [24, 300, 1000, { first: 0, last: 17, top: 0, bottom: 983 * 24 }],
    [0, 300, 5, { first: 0, last: 5, top: 0, bottom: 0 }],
    [23000, 300, 1000, { first: 956, last: 973, top: 956 * 24, bottom: 27 * 24 }],
    [24000, 250, 1000, { first: 998, last: 1000, top: 998 * 24, bottom: 0 }],
    [0, 250, 0, { first: 0, last: 0, top: 0, bottom: 0 }],
  ])('scrolled %i px in a %i px box over %i rows', (scrollTop, height, total, expected) => {
    expect(visibleWindow(scrollTop, height, total)).toEqual(expected)
  })
})

describe('usage reports', () => {
  it('lets the first final event of a run report, and starts over with the next run', () => {
    const report = createRunReport()
    report.begin()
    expect(report.claim()).toBe(true)
    expect(report.claim()).toBe(false)
    report.begin()
    expect(report.claim()).toBe(true)
  })

  it('counts seconds with fractions', () => {
    expect(secondsSince(1000, 3500)).toBe(2.5)
    expect(secondsSince(null, 3500)).toBe(0)
  })
})

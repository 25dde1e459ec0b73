// Runs the browser tests under node's test runner against a built page.
// Usage: node tests/browser/run.mjs DIST_FOLDER [OUTPUT_FOLDER]
// OMBRAFELL_UPDATE_REFERENCES=1 writes the reference pictures anew.
if (process.argv[2]) process.env.OMBRAFELL_UI_DIST = process.argv[2];
if (process.argv[3]) process.env.OMBRAFELL_TEST_OUTPUT = process.argv[3];
await import('./main-view.test.mjs');
await import('./notice.test.mjs');
await import('./navigation.test.mjs');

// Every test may show a screen in either language: both are loaded first, as
// the page loads its own before it shows anything.
import { loadTexts } from '../../src/texts';

await loadTexts('en');
await loadTexts('pl');

// Checks src/ against the layer rules of .dependency-cruiser.cjs and prints each violation; the exit
// status is non-zero when there is one. dependency-cruiser's command line refuses Node 20, which this
// project builds with; its library runs there, so this calls the library as the command line would.
import { fileURLToPath } from 'node:url';
import { cruise } from 'dependency-cruiser';
import extractDepcruiseOptions from 'dependency-cruiser/config-utl/extract-depcruise-options';

process.chdir(fileURLToPath(new URL('..', import.meta.url)));
const options = await extractDepcruiseOptions(process.argv[2] ?? './.dependency-cruiser.cjs');
const result = await cruise(['src'], { ...options, outputType: 'err' });
process.stdout.write(result.output);
process.exitCode = result.exitCode > 0 ? 1 : 0;

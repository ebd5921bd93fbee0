// Validates a Swagger 2.0 document file: exits 0 when it is valid, 1 with the reasons otherwise.
//   node validate.mjs doc.json
import { readFile } from "node:fs/promises";
import SwaggerParser from "@apidevtools/swagger-parser";

const file = process.argv[2];
if (!file) {
  console.error("usage: node validate.mjs <document.json>");
  process.exit(2);
}
try {
  const doc = JSON.parse(await readFile(file, "utf8"));
  // validate() checks the schema of the format, then that every "$ref" resolves.
  const api = await SwaggerParser.validate(doc);
  console.log(`valid: ${api.info.title} ${api.info.version}`);
} catch (err) {
  console.error(`invalid: ${err.message}`);
  process.exit(1);
}

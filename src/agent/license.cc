// The usage terms printed by --license: our terms of use and the notices of the open-source
// libraries built into the program.
#include "agent/options.h"

namespace qn::agent {

namespace {

constexpr char kMitTerms[] =
    "Permission is hereby granted, free of charge, to any person obtaining a copy of this\n"
    "software and associated documentation files (the \"Software\"), to deal in the Software\n"
    "without restriction, including without limitation the rights to use, copy, modify, merge,\n"
    "publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons\n"
    "to whom the Software is furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all copies or\n"
    "substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED,\n"
    "INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR\n"
    "PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE\n"
    "FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR\n"
    "OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER\n"
    "DEALINGS IN THE SOFTWARE.\n";

}  // namespace

const char* LicenseText() {
  static const std::string text =
      std::string() +
      "qn-os-metrics, the Quenlo host monitoring agent\n"
      "Copyright Quenlo. All rights reserved.\n"
      "\n"
      "TERMS OF USE\n"
      "\n"
      "You may install and run this program on hosts that you operate, solely to send their\n"
      "monitoring data to the Quenlo service under your agreement with Quenlo. You may not sell,\n"
      "rent or sublicense the program, nor modify, decompile or disassemble it except where the\n"
      "law expressly allows this despite this restriction. The components listed below remain\n"
      "under their own licences, which these terms do not limit.\n"
      "\n"
      "The program is provided \"as is\", without warranty of any kind, express or implied,\n"
      "including the warranties of merchantability, fitness for a particular purpose and\n"
      "non-infringement. In no event shall Quenlo be liable for any claim, damages or other\n"
      "liability arising from, out of or in connection with the program or its use.\n"
      "\n"
      "OPEN-SOURCE COMPONENTS\n"
      "\n"
      "-- mbed TLS --\n"
      "Copyright The Mbed TLS Contributors.\n"
      "\n"
      "Licensed under the Apache License, Version 2.0 (the \"License\"); you may not use this\n"
      "file except in compliance with the License. You may obtain a copy of the License at\n"
      "https://www.apache.org/licenses/LICENSE-2.0. Unless required by applicable law or agreed\n"
      "to in writing, software distributed under the License is distributed on an \"AS IS\"\n"
      "BASIS, WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied. See the\n"
      "License for the specific language governing permissions and limitations under the\n"
      "License.\n"
      "\n"
      "-- http-parser --\n"
      "Copyright Joyent, Inc. and other Node contributors.\n"
      "\n"
      "Permission is hereby granted, free of charge, to any person obtaining a copy of this\n"
      "software and associated documentation files (the \"Software\"), to deal in the Software\n"
      "without restriction, including without limitation the rights to use, copy, modify,\n"
      "merge, publish, distribute, sublicense, and/or sell copies of the Software, and to permit\n"
      "persons to whom the Software is furnished to do so, subject to the following conditions:\n"
      "\n"
      "The above copyright notice and this permission notice shall be included in all copies or\n"
      "substantial portions of the Software.\n"
      "\n"
      "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED,\n"
      "INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR\n"
      "PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE\n"
      "FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR\n"
      "OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER\n"
      "DEALINGS IN THE SOFTWARE.\n"
      "\n"
      "-- zlib --\n"
      "Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler\n"
      "\n"
      "This software is provided 'as-is', without any express or implied warranty. In no event\n"
      "will the authors be held liable for any damages arising from the use of this software.\n"
      "\n"
      "Permission is granted to anyone to use this software for any purpose, including\n"
      "commercial applications, and to alter it and redistribute it freely, subject to the\n"
      "following restrictions:\n"
      "\n"
      "1. The origin of this software must not be misrepresented; you must not claim that you\n"
      "   wrote the original software. If you use this software in a product, an acknowledgment\n"
      "   in the product documentation would be appreciated but is not required.\n"
      "2. Altered source versions must be plainly marked as such, and must not be\n"
      "   misrepresented as being the original software.\n"
      "3. This notice may not be removed or altered from any source distribution.\n"
      "\n"
      "-- JSON for Modern C++ (nlohmann-json) --\n"
      "Copyright (c) 2013-2022 Niels Lohmann <https://nlohmann.me>\n"
      "\n" +
      kMitTerms +
      "\n"
      "-- {fmt} --\n"
      "Copyright (c) 2012 - present, Victor Zverovich and {fmt} contributors\n"
      "\n" +
      kMitTerms +
      "\n"
      "--- Optional exception to the license ---\n"
      "\n"
      "As an exception, if, as a result of your compiling your source code, portions of this\n"
      "Software are embedded into a machine-executable object form of such source code, you may\n"
      "redistribute such embedded portions in such object form without including the above\n"
      "copyright and permission notices.";
  return text.c_str();
}

}  // namespace qn::agent
